// The manifest of a kept tree, as both the launcher and the packer see it:
// what every start compares the extracted tree with, read straight from the
// program's image, so that a start that reuses the tree decodes nothing.
//
// Records in the order of the entry stream, a name at most once (its last
// record there), then the single byte endOfManifest:
//   flags (attachedformat::entryExecutable, entrySymlink, and the kind of
//   room below), name, 0, then
//   regular file: size, XXH64 (seed 0) of the contents, 8 bytes little-endian each;
//     for a file the program's table of rooms names (interpreterRoom,
//     scriptRoom), of the contents with the room's bytes as zeros: what a
//     run writes there depends on where the tree lies
//   symbolic link: target, 0
// The first record is the main program.
#pragma once

#include <elf.h>
#include <stdint.h>
#include <string.h>

#include "attached_format.h"

namespace manifestformat {

inline constexpr unsigned char endOfManifest = 0xff;
inline constexpr uint64_t contentHashSeed = 0;
// A manifest record's own flags, beside the entry stream's: the file holds
// a room of that kind.
inline constexpr unsigned char interpreterRoom = 0x04;
inline constexpr unsigned char scriptRoom = 0x08;

// Where the room of a file with the given entry flags lies in its bytes: a
// script's first line with its newline, an executable's PT_INTERP. False
// when the file has no room, or none that can be found (then its bytes are
// hashed as they are).
inline bool roomRegion(const unsigned char* bytes, uint64_t size, unsigned char flags, uint64_t* start,
                       uint64_t* length) {
  if (flags & scriptRoom) {
    uint64_t most = size < attachedformat::scriptLineLimit ? size : attachedformat::scriptLineLimit;
    const void* newline = memchr(bytes, '\n', most);
    if (newline == nullptr) return false;
    *start = 0;
    *length = static_cast<uint64_t>(static_cast<const unsigned char*>(newline) - bytes) + 1;
    return true;
  }
  if (!(flags & interpreterRoom) || size < sizeof(Elf64_Ehdr)) return false;
  Elf64_Ehdr header;
  memcpy(&header, bytes, sizeof header);
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff > size ||
      (size - header.e_phoff) / sizeof(Elf64_Phdr) < header.e_phnum) {
    return false;
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    memcpy(&segment, bytes + header.e_phoff + uint64_t{i} * sizeof segment, sizeof segment);
    if (segment.p_type != PT_INTERP) continue;
    if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) return false;
    *start = segment.p_offset;
    *length = segment.p_filesz;
    return true;
  }
  return false;
}

}  // namespace manifestformat
