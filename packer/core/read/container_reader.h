// Reads the entries of attached data (header, frames, trailer) back,
// without ever running anything: what list, extract and the manifest see.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "attached_codec.h"

namespace vandolin {

struct ListedEntry {
  std::string name;
  unsigned flags = 0;
  uint64_t size = 0;   // regular files
  std::string target;  // links
  bool symlink() const { return attachedformat::entryIsLink(static_cast<unsigned char>(flags)); }
  bool executable() const { return attachedformat::entryIsExecutable(static_cast<unsigned char>(flags)); }
};

struct ContainerTotals {
  uint64_t entries = 0;
  uint64_t compressed = 0;  // the frames, with their index
  uint64_t decoded = 0;
  uint64_t frames = 0;
};

// Whether a container's frames begin with an index: its data comes in
// several frames, which a run writes side by side.
bool holdsSeveralFrames(std::string_view container);

// Decodes the container and calls onEntry for each record in order. With
// wantContents, onContents gets each file's bytes in pieces. Throws Failure
// for a damaged container.
ContainerTotals readContainer(std::string_view container, const std::function<void(const ListedEntry&)>& onEntry,
                              const std::function<void(std::string_view)>& onContents = {});

}  // namespace vandolin
