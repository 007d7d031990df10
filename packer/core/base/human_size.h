// Sizes for people, in decimal units.
#pragma once

#include <cstdint>
#include <string>

namespace vandolin {

// 512 bytes, 3.4 kB, 27.0 MB, 1.2 GB.
std::string humanSize(uint64_t bytes);

}  // namespace vandolin
