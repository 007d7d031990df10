// Writes the attached data: the header, one zstd frame holding the entry
// stream, and the trailer (see attached_format.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tree_scan.h"

namespace vandolin {

struct CompressionSettings {
  int level;
  int windowLog;  // at most maxWindowLog: the launcher's decoder refuses larger windows
};

struct ContainerSize {
  uint64_t entries = 0;
  uint64_t decoded = 0;     // the entry stream, end marker included
  uint64_t compressed = 0;  // the frame
  uint64_t container = 0;   // header, frame and trailer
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

}  // namespace vandolin
