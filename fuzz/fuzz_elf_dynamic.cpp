// The packer's reading of ELF files and of the loader's cache, and its run
// path edit, over any bytes: a Failure or a result, never a crash; and an
// edit that succeeds gives a file whose run path reads back as written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "elf_dynamic.h"
#include "failure.h"
#include "loader_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  vandolin::parseLoaderCache(file);
  if (vandolin::elfKind(file) != vandolin::ElfKind::native) return 0;
  try {
    vandolin::readDynamicInfo(file, "input");
  } catch (const vandolin::Failure&) {
  }
  vandolin::ContentSource edit;
  try {
    edit = vandolin::runpathEdit(file, "$ORIGIN/../lib", "input");
  } catch (const vandolin::Failure&) {
    return 0;
  }
  if (edit.zeros > (uint64_t{1} << 24)) return 0;  // a huge image: too big to build here
  std::string result = edit.applied(file);
  try {
    vandolin::DynamicInfo info = vandolin::readDynamicInfo(result, "result");
    if (info.runpath != "$ORIGIN/../lib" || info.rpath) {
      std::fprintf(stderr, "the edited file's run path does not read back\n");
      std::abort();
    }
  } catch (const vandolin::Failure& failure) {
    std::fprintf(stderr, "the edited file cannot be read: %s\n", failure.what());
    std::abort();
  }
  return 0;
}
