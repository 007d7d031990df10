// Writes the attached data: the header, the entry stream in one zstd frame
// or, past one frame's size, in independent frames after their index, and
// the trailer (see attached_format.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "attached_format.h"
#include "tree_scan.h"

namespace vandolin {

// Unless told otherwise, a stream up to the largest frame stays one frame;
// a longer one is cut into frames of a 32nd of it, within these bounds: many
// frames let the launcher's threads share the work evenly, larger ones cost
// less size (the figures: docs/benchmarks.md).
inline constexpr uint64_t smallestChosenFrameSize = uint64_t{4} << 20;
inline constexpr uint64_t largestChosenFrameSize = uint64_t{8} << 20;
// 0: the frame size chosen from the stream's size, as above.
inline constexpr uint64_t defaultFrameSize = 0;
uint64_t chosenFrameSize(uint64_t streamSize);
// Below two cut steps a frame could not hold a record's head and a piece of
// its contents.
inline constexpr uint64_t minFrameSize = 2 * attachedformat::frameCutAlignment;

struct CompressionSettings {
  int level;
  int windowLog;  // at most maxWindowLog: the launcher's decoder refuses larger windows
  // The decoded bytes a frame holds, roughly: frames end at the first record
  // boundary past it, and a file that would take one past half as much again
  // is cut inside.
  uint64_t frameSize = defaultFrameSize;
  // Frames compressed at once; 0: chosen from the processors. The bytes do
  // not depend on it.
  unsigned framesAtOnce = 0;
};

// One frame of the entry stream as planned: what its index record says,
// but for where it lands in the output.
struct FramePlan {
  uint64_t decodedOffset = 0;
  uint64_t decodedSize = 0;
  uint64_t firstRecord = 0;
  uint64_t leadEntry = 0;
  uint64_t leadContentOffset = 0;
  std::string leadName;  // the file it continues, if it does
};

// Where the entry stream of entries is cut; a stream within frameSize is one
// frame.
std::vector<FramePlan> planFrames(const std::vector<TreeEntry>& entries, uint64_t frameSize);

struct ContainerSize {
  uint64_t entries = 0;
  uint64_t decoded = 0;     // the entry stream, end marker included
  uint64_t compressed = 0;  // the frames, with their index
  uint64_t container = 0;   // header, frames and trailer
  uint64_t frames = 0;
};

// How far compression has got: entries and bytes of the entry stream that
// zstd has compressed (not merely taken in).
struct WriteProgress {
  uint64_t entriesDone = 0;
  uint64_t entriesTotal = 0;
  uint64_t bytesDone = 0;
  uint64_t bytesTotal = 0;
  // The entry being compressed (none once all are done), and how far into
  // its record: a big file shows its own progress.
  const TreeEntry* current = nullptr;
  uint64_t currentDone = 0;
  uint64_t currentSize = 0;
};

// Called now and then while writing; often, so it must be cheap.
using ProgressCallback = std::function<void(const WriteProgress&)>;

// Reads the entries' contents through openScannedFile and writes the
// attached data to outputFd. Throws Failure when a file cannot be read or is
// no longer what the scan saw.
ContainerSize writeContainer(const ScannedTree& tree, int outputFd, const CompressionSettings& settings,
                             const ProgressCallback& progress = {});

// Throws Failure unless name is a relative, '/' separated path of at most
// maxNameLength bytes with no empty, "." or ".." component.
void checkEntryName(const std::string& name);

// The version of the zstd library in use.
std::string zstdVersion();

}  // namespace vandolin
