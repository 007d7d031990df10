/*
 * Formats a byte count with one decimal, in units up to TB.
 */
#include "human_size.h"

#include <cstdio>

namespace vandolin {

std::string humanSize(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes);
  const char* unit = "kB";
  for (const char* next : {"MB", "GB", "TB"}) {
    // 999,950 bytes would round to "1000.0 kB", so they move on and become "1.0 MB".
    if (value / 1000 < 999.95) break;
    value /= 1000;
    unit = next;
  }
  value /= 1000;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f ", value);
  return text + std::string(unit);
}

}  // namespace vandolin
