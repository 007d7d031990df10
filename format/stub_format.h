// The stub as both the launcher and the packer see it. The stub is the
// finished launcher executable; its section ".vandolin" lies right after the
// program header table and holds room for more program headers, then the
// descriptor, which the packer fills in for each program. Plain data without
// pointers, so it needs no relocation and the packer writes it as bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace stubformat {

inline constexpr char sectionName[] = ".vandolin";

inline constexpr char descriptorMagic[8] = {'V', 'D', 'L', 'S', 'T', 'U', 'B', '1'};

// The extraction spec's room, terminator included.
inline constexpr size_t specCapacity = 4096;

struct Descriptor {
  char magic[8];
  // From the descriptor's own address to the attached data in the loaded
  // image; zero in dataLength means a stub not yet filled in.
  int64_t dataOffset;
  uint64_t dataLength;
  char extractionSpec[specCapacity];
};

// Program headers the packer may add to the table, each 56 bytes (Elf64_Phdr).
inline constexpr size_t programHeaderRoom = 2;
inline constexpr size_t programHeaderSize = 56;

struct StubSection {
  unsigned char headerRoom[programHeaderRoom * programHeaderSize];
  Descriptor descriptor;
};

static_assert(offsetof(StubSection, descriptor) % 8 == 0);

// Where the attached data starts in the image, relative to its segment.
inline constexpr uint64_t dataAlignment = 16;

}  // namespace stubformat
