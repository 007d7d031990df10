// The launcher's unpacking of attached data in several frames, on several
// threads, over any index and frames: whatever the index claims, the run
// either writes the tree or fails in one line, never crashes, hangs or
// writes outside its directory. The input is what follows the header.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "attached_codec.h"
#include "fuzz_support.h"
#include "payload.h"

namespace {

fuzzsupport::Arena& arena() {
  static fuzzsupport::Arena instance;
  return instance;
}

void noCheckPoint() {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string attached(attachedformat::magic, attachedformat::headerSize);
  attached.append(reinterpret_cast<const char*>(data), size);
  unsigned char trailer[attachedformat::trailerSize];
  attachedformat::writeTrailer(trailer, attached.size());
  attached.append(reinterpret_cast<const char*>(trailer), sizeof trailer);
  limitExtractionThreads(3);

  std::string directory = arena().freshDirectory();
  int directoryFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0) abort();
  arena().enterWorkingDirectory();
  fuzzsupport::runTrapped([&] {
    openPayloadStream(reinterpret_cast<const unsigned char*>(attached.data()), attached.size());
    extractPayload(directoryFd, directory.c_str(), noCheckPoint);
  });
  // Whatever stopped it, no thread and no descriptor of its is left.
  abandonExtraction();
  releasePayloadStream();
  arena().leaveWorkingDirectory();
  close(directoryFd);
  arena().checkAndClear(directory);
  return 0;
}
