// The application attached to the launcher: "ZQV", one zstd frame and an
// 8-byte trailer, linked in as a read-only array by the packer's generated
// object together with its length and the built-in extraction spec.
#pragma once

#include <cstdint>

extern "C" {
extern const unsigned char vandolinAttachedData[];
extern const uint64_t attachedDataLength;
extern const char extractionSpec[];
}

inline const unsigned char* attachedDataStart() { return vandolinAttachedData; }

inline constexpr uint64_t attachedHeaderSize = 3;
