// Reads the entries of attached data (header, frames, trailer) back,
// without ever running anything: what list, extract and the manifest see.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// The rooms (stubformat::interpreterRooms, scriptRooms) of the entries as
// readContainer meets them, from a program's table of rooms in entry order.
class RoomsInOrder {
 public:
  explicit RoomsInOrder(const std::vector<stubformat::RoomRecord>& table) : table_(table) {}
  // Those of the next entry met.
  uint32_t next() {
    uint64_t entry = entry_++;
    while (at_ < table_.size() && table_[at_].entry < entry) ++at_;
    return at_ < table_.size() && table_[at_].entry == entry ? table_[at_].rooms : 0;
  }

 private:
  const std::vector<stubformat::RoomRecord>& table_;
  size_t at_ = 0;
  uint64_t entry_ = 0;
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
