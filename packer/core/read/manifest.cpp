#include "manifest.h"

#include <map>
#include <vector>

#include "container_reader.h"
#include "manifest_format.h"

// zstd's own xxhash, inlined: the launcher uses the copy its decoder
// carries, and Debian's libzstd does not export it.
#define XXH_INLINE_ALL
#include "common/xxhash.h"

namespace vandolin {

namespace {

struct Record {
  ListedEntry entry;
  uint64_t hash = 0;
};

void putNumber(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

uint64_t contentHash(std::string_view bytes) {
  return XXH64(bytes.data(), bytes.size(), manifestformat::contentHashSeed);
}

std::string buildManifest(std::string_view container, const std::vector<stubformat::RoomRecord>& rooms) {
  std::vector<Record> records;
  std::map<std::string, size_t> byName;
  XXH64_state_t state;
  Record* current = nullptr;
  // A file with a room is kept whole: where its room lies is known only
  // from all of it (an executable's headers may come last).
  bool hasRoom = false;
  std::string roomFile;
  auto finishHash = [&] {
    if (current == nullptr || current->entry.symlink()) return;
    if (hasRoom) {
      uint64_t start = 0;
      uint64_t length = 0;
      if (manifestformat::roomRegion(reinterpret_cast<const unsigned char*>(roomFile.data()), roomFile.size(),
                                     current->entry.flags, &start, &length)) {
        roomFile.replace(start, length, length, '\0');
      }
      current->hash = contentHash(roomFile);
      return;
    }
    current->hash = XXH64_digest(&state);
  };
  RoomsInOrder roomsMet(rooms);
  readContainer(
      container,
      [&](const ListedEntry& entry) {
        finishHash();
        // A later record of a name replaces the earlier one, as in a run.
        auto [found, added] = byName.emplace(entry.name, records.size());
        if (added) records.emplace_back();
        current = &records[found->second];
        *current = {entry, 0};
        XXH64_reset(&state, manifestformat::contentHashSeed);
        uint32_t kinds = roomsMet.next();
        hasRoom = !entry.symlink() && kinds != 0;
        // The data's other bits mean nothing here; the manifest's own do.
        current->entry.flags &= attachedformat::entryExecutable | attachedformat::entrySymlink;
        if (hasRoom) {
          current->entry.flags |= (kinds & stubformat::interpreterRooms) != 0 ? manifestformat::interpreterRoom : 0;
          current->entry.flags |= (kinds & stubformat::scriptRooms) != 0 ? manifestformat::scriptRoom : 0;
        }
        roomFile.clear();
      },
      [&](std::string_view piece) {
        if (hasRoom) {
          roomFile.append(piece);
        } else {
          XXH64_update(&state, piece.data(), piece.size());
        }
      });
  finishHash();

  std::string out;
  for (const Record& record : records) {
    out.push_back(static_cast<char>(record.entry.flags));
    out += record.entry.name;
    out.push_back('\0');
    if (record.entry.symlink()) {
      out += record.entry.target;
      out.push_back('\0');
    } else {
      putNumber(out, record.entry.size);
      putNumber(out, record.hash);
    }
  }
  out.push_back(static_cast<char>(manifestformat::endOfManifest));
  return out;
}

}  // namespace vandolin
