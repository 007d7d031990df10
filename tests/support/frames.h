// Attached data in frames, built here byte by byte rather than by the
// packer: honest, or with frames and an index that lie, as an attacker
// would write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

inline constexpr uint64_t frameCutStep = 131072;

struct FramedEntry {
  std::string name;
  unsigned char flags;  // 1 executable, 2 link
  std::string data;     // contents, or the link's target
};

// One frame: its decoded content and what its index record says of it
// beyond its place and sizes, which the builder works out.
struct FramePart {
  std::string content;
  uint64_t firstRecord = 0;
  uint64_t leadEntry = 0;
  uint64_t leadContentOffset = 0;
  std::optional<std::string> leadName;  // of the file it continues
};

// The entry stream cut at cuts (decoded offsets: record starts, or inside a
// file's contents at a multiple of the cut step from their start), each
// piece a frame, with what an honest index says of it.
std::vector<FramePart> framedParts(const std::vector<FramedEntry>& entries, const std::vector<uint64_t>& cuts);

// The index's head as written: its tag and the 4 bytes that must be zero.
struct FrameIndexHead {
  std::string tag = "VDLFRMS1";
  uint32_t reserved = 0;
};

// "ZQV", the index, the frames (each compressed on its own), the trailer.
std::string framedDataFromParts(const std::vector<FramePart>& parts, const FrameIndexHead& head = {});

inline std::string framedData(const std::vector<FramedEntry>& entries, const std::vector<uint64_t>& cuts) {
  return framedDataFromParts(framedParts(entries, cuts));
}

// Cut points given as (entry, offset into its contents; -1 for the
// record's start), as decoded offsets.
std::vector<uint64_t> cutOffsets(const std::vector<FramedEntry>& entries,
                                 const std::vector<std::pair<size_t, int64_t>>& cuts);

// Data whose frames each decode, but which lies: the index disagrees with
// the frames, or the frames write a name twice. Every one must be refused
// as damage by a run on any number of threads, and by list and extract.
struct LyingFrames {
  const char* name;
  std::string data;
};
std::vector<LyingFrames> lyingFrameFixtures();

}  // namespace testsupport
