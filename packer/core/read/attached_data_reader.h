// Finds the attached data in a packed program, or takes a raw attached-data
// file, and reads its entries back, without ever running anything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attached_codec.h"
#include "mapped_file.h"
#include "program_metadata.h"

namespace vandolin {

struct LocatedData {
  std::string_view container;                // header, frame, trailer
  std::optional<std::string> extractionSpec;  // packed programs only
  std::optional<ProgramMetadata> metadata;    // packed programs only
  // The files whose rooms a run fills (packed programs only), in entry order.
  std::vector<stubformat::RoomRecord> rooms;
};

// A packed program (ELF, through its program headers, so a stripped one
// too) or a raw attached-data file (starts with "ZQV"). Throws Failure when
// neither fits, or when the SHA-256 of a program's attached data differs from
// the one recorded.
LocatedData locateAttachedData(std::string_view file);

struct ListedEntry {
  std::string name;
  unsigned flags = 0;
  uint64_t size = 0;   // regular files
  std::string target;  // links
  bool symlink() const { return (flags & attachedformat::entrySymlink) != 0; }
  bool executable() const { return (flags & attachedformat::entryExecutable) != 0; }
};

struct ContainerTotals {
  uint64_t entries = 0;
  uint64_t compressed = 0;  // the frames, with their index
  uint64_t decoded = 0;
  uint64_t frames = 0;
};

// The index of a container (header, frames, trailer), if its frames begin
// with one, read and checked whole (attachedformat::readIndex). Throws
// Failure when it is damaged; whether it matches the frames only decoding
// them shows.
std::optional<attachedformat::IndexView> readFrameIndex(std::string_view container);

// Whether a container's frames begin with an index: its data comes in
// several frames, which a run writes side by side.
bool holdsSeveralFrames(std::string_view container);

// Decodes the container and calls onEntry for each record in order. With
// wantContents, onContents gets each file's bytes in pieces. Throws Failure
// for a damaged container.
ContainerTotals readContainer(std::string_view container, const std::function<void(const ListedEntry&)>& onEntry,
                              const std::function<void(std::string_view)>& onContents = {});

}  // namespace vandolin
