// The manifest of a kept tree, as both the launcher and the packer see it:
// what every start compares the extracted tree with, read straight from the
// program's image, so that a start that reuses the tree decodes nothing.
//
// Records in the order of the entry stream, a name at most once (its last
// record there), then the single byte endOfManifest:
//   flags (attachedformat::entryExecutable, entrySymlink), name, 0, then
//   regular file: size, XXH64 (seed 0) of the contents, 8 bytes little-endian each
//   symbolic link: target, 0
// The first record is the main program.
#pragma once

#include <stdint.h>

namespace manifestformat {

inline constexpr unsigned char endOfManifest = 0xff;
inline constexpr uint64_t contentHashSeed = 0;

}  // namespace manifestformat
