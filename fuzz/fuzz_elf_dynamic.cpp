// The packer's reading of ELF files and of the loader's cache, and its run
// path edit, over any bytes: a Failure or a result, never a crash; and an
// edit that succeeds gives a file whose run path reads back as written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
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
  // The first byte chooses the edit: a run path, an interpreter, or both.
  bool runpath = size > 0 && (data[0] & 1) == 0;
  bool interpreter = size > 0 && (data[0] & 2) != 0;
  if (!runpath && !interpreter) runpath = true;
  std::optional<std::string> wantedRunpath;
  if (runpath) wantedRunpath = "$ORIGIN/../lib";
  std::optional<std::string> wantedInterpreter;
  if (interpreter) wantedInterpreter = ".vandolin-lib/ld.so";
  vandolin::ContentSource edit;
  try {
    edit = vandolin::elfEdit(file, wantedRunpath, wantedInterpreter, "input");
  } catch (const vandolin::Failure&) {
    return 0;
  }
  if (edit.zeros > (uint64_t{1} << 24)) return 0;  // a huge image: too big to build here
  std::string result = edit.applied(file);
  try {
    vandolin::DynamicInfo before = vandolin::readDynamicInfo(file, "input");
    vandolin::DynamicInfo info = vandolin::readDynamicInfo(result, "result");
    bool runpathRight = runpath ? info.runpath == wantedRunpath && !info.rpath
                                : info.runpath == before.runpath && info.rpath == before.rpath;
    bool interpreterRight = info.interpreter == (interpreter ? wantedInterpreter : before.interpreter);
    if (!runpathRight || !interpreterRight || info.needed != before.needed) {
      std::fprintf(stderr, "the edited file does not read back as written\n");
      std::abort();
    }
  } catch (const vandolin::Failure& failure) {
    std::fprintf(stderr, "the edited file cannot be read: %s\n", failure.what());
    std::abort();
  }
  return 0;
}
