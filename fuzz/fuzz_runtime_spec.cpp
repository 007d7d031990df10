// expandRuntimeSpec over any spec, environment and capacity. Input: two
// bytes of capacity (little-endian, modulo 4097), then '\n'-separated
// fields: the spec and the environment (fuzz_support.h). The output buffer
// is exactly capacity bytes, so a write past it is reported. Aborting where
// the launcher's contract says so (a value that does not fit, an invalid
// TAVRIN_ONEFILE_PARENT) is fine.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t capacity = (data[0] | data[1] << 8) % 4097;
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto fields = fuzzsupport::splitFields(text, '\n', 1 + fuzzsupport::specEnvironmentFields);
  std::string spec = fields[0].value_or("");
  fuzzsupport::specEnvironment(fields, 1).apply();

  char* output = static_cast<char*>(malloc(capacity > 0 ? capacity : 1));
  bool expanded = false;
  fuzzsupport::runTrapped([&] { expanded = expandRuntimeSpec(output, spec.c_str(), capacity); },
                          /*catchAbort=*/true);
  if (expanded && strnlen(output, capacity) >= capacity) abort();  // unterminated
  free(output);
  return 0;
}
