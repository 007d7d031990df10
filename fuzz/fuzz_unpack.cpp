/*
 * Runs one extraction inside runTrapped, then takes the same clean-up path whether it returned or
 * jumped out.
 */
#include "fuzz_unpack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "payload.h"

namespace fuzzsupport {

bool unpackAttached(Arena& arena, const std::string& attached, const std::string& directory, unsigned threads) {
  int directoryFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0) abort();
  limitExtractionThreads(threads);
  arena.enterWorkingDirectory();
  bool finished = runTrapped([&] {
    openPayloadStream(reinterpret_cast<const unsigned char*>(attached.data()), attached.size());
    extractPayload(directoryFd, directory.c_str(), [] {});
  });
  // Kept outside the trapped body: a jump leaves that body midway, and a clean-up written at its
  // end would be skipped.
  abandonExtraction();
  releasePayloadStream();
  arena.leaveWorkingDirectory();
  close(directoryFd);
  return finished;
}

}  // namespace fuzzsupport
