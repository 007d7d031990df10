// readPayloadBytes over any compressed data and any sequence of read sizes.
// Input: one byte n, then n little-endian 3-byte read sizes, then the bytes
// that follow the attached-data header. Ending through the decode failure
// is fine; a crash or a sanitizer report is a finding.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "attached_format.h"
#include "fuzz_support.h"
#include "payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t reads = data[0] % 32;
  size_t offset = 1;
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < reads && offset + 3 <= size; ++i, offset += 3) {
    sizes.push_back(data[offset] | data[offset + 1] << 8 | (data[offset + 2] & 0x07) << 16);
  }
  // The decoded data must not be bounded by the reads alone: read to the
  // end in blocks when the sizes run out.
  std::string attached(attachedformat::magic, attachedformat::headerSize);
  attached.append(reinterpret_cast<const char*>(data) + offset, size - offset);
  // Exactly as large as each read, so that an overrun is reported; owned
  // out here, as a failure jumps past the body's destructors.
  std::unique_ptr<unsigned char[]> destination;
  fuzzsupport::runTrapped([&] {
    openPayloadStream(reinterpret_cast<const unsigned char*>(attached.data()), attached.size());
    for (uint64_t count : sizes) {
      destination.reset(new unsigned char[count]);
      readPayloadBytes(destination.get(), count);
    }
    for (int i = 0; i < 64; ++i) {
      destination.reset(new unsigned char[payloadBlockSize / 2 + 1]);
      readPayloadBytes(destination.get(), payloadBlockSize / 2 + 1);
    }
  });
  releasePayloadStream();
  return 0;
}
