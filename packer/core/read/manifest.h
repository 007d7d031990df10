// The manifest that a program keeping its tree carries (manifest_format.h),
// made from the attached data itself, so it lists exactly what a run
// extracts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stub_format.h"

namespace vandolin {

// Throws Failure for a damaged container.
std::string buildManifest(std::string_view container, const std::vector<stubformat::RoomRecord>& rooms);

// XXH64 as the launcher computes it (zstd's own xxhash, seed 0).
uint64_t contentHash(std::string_view bytes);

}  // namespace vandolin
