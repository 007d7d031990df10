// The launcher's unpacking of attached data in several frames, on several
// threads, over any index and frames: whatever the index claims, the run
// either writes the tree or fails in one line, never crashes, hangs or
// writes outside its directory. The input is what follows the header.
#include <cstdint>
#include <string>

#include "attached_codec.h"
#include "fuzz_unpack.h"

namespace {

fuzzsupport::Arena& arena() {
  static fuzzsupport::Arena instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string attached(attachedformat::magic, attachedformat::headerSize);
  attached.append(reinterpret_cast<const char*>(data), size);
  unsigned char trailer[attachedformat::trailerSize];
  attachedformat::writeTrailer(trailer, attached.size());
  attached.append(reinterpret_cast<const char*>(trailer), sizeof trailer);

  std::string directory = arena().freshDirectory();
  fuzzsupport::unpackAttached(arena(), attached, directory, 3);
  arena().checkAndClear(directory);
  return 0;
}
