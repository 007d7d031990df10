// The packer's reading of files from elsewhere (list, extract) over any
// bytes: locateAttachedData, readContainer and extractTo either refuse with
// a Failure or succeed; never a crash, never a write outside the directory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "attached_data_reader.h"
#include "extractor.h"
#include "failure.h"
#include "fuzz_support.h"

namespace {

fuzzsupport::Arena& arena() {
  static fuzzsupport::Arena instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  try {
    vandolin::LocatedData located = vandolin::locateAttachedData(file);
    uint64_t bytes = 0;
    vandolin::readContainer(
        located.container, [](const vandolin::ListedEntry&) {}, [&](std::string_view piece) { bytes += piece.size(); });
  } catch (const vandolin::Failure&) {
  }

  // extractTo reads from a path; the file lies beside the arena's input
  // directory, which itself must end up holding only what extractTo made.
  std::string directory = arena().freshDirectory();
  std::string input = directory + "/input";
  int fd = open(input.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || close(fd) != 0) abort();
  arena().enterWorkingDirectory();
  try {
    vandolin::extractTo(input, directory + "/out");
  } catch (const vandolin::Failure&) {
  }
  arena().leaveWorkingDirectory();
  unlink(input.c_str());
  for (const std::string& name : fuzzsupport::listDirectory(directory)) {
    if (name != "out") {
      fprintf(stderr, "FINDING: extractTo made %s beside its directory\n", name.c_str());
      abort();
    }
  }
  arena().checkAndClear(directory);
  return 0;
}
