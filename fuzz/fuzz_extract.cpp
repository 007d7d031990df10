// The launcher's unpacking over any decoded entry stream: whatever the
// names, flags, sizes and link targets, it writes only below the directory
// it was given and never crashes. Each input is wrapped in a zstd frame and
// extracted into a fresh directory; the arena around it is checked after.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <zstd.h>

#include "attached_format.h"
#include "fuzz_support.h"
#include "payload.h"

namespace {

fuzzsupport::Arena& arena() {
  static fuzzsupport::Arena instance;
  return instance;
}

void noCheckPoint() {}

// A stream of the end marker alone: extracting it closes the directories
// that a failed extraction left open, as the process would at its end.
void closeLeftOverDirectories(int directoryFd, const char* directory) {
  static const std::string attached = [] {
    std::string text(attachedformat::magic, attachedformat::headerSize);
    std::string frame(64, '\0');
    const char endMarker = '\0';
    frame.resize(ZSTD_compress(frame.data(), frame.size(), &endMarker, 1, 1));
    return text + frame;
  }();
  openPayloadStream(reinterpret_cast<const unsigned char*>(attached.data()), attached.size());
  extractPayload(directoryFd, directory, noCheckPoint);
  releasePayloadStream();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string attached(attachedformat::magic, attachedformat::headerSize);
  std::string frame(ZSTD_compressBound(size), '\0');
  size_t frameSize = ZSTD_compress(frame.data(), frame.size(), data, size, 1);
  if (ZSTD_isError(frameSize)) abort();
  attached.append(frame.data(), frameSize);

  std::string directory = arena().freshDirectory();
  int directoryFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0) abort();
  arena().enterWorkingDirectory();
  bool finished = fuzzsupport::runTrapped([&] {
    openPayloadStream(reinterpret_cast<const unsigned char*>(attached.data()), attached.size());
    extractPayload(directoryFd, directory.c_str(), noCheckPoint);
  });
  releasePayloadStream();
  if (!finished) closeLeftOverDirectories(directoryFd, directory.c_str());
  arena().leaveWorkingDirectory();
  close(directoryFd);
  arena().checkAndClear(directory);
  return 0;
}
