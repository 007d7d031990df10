// A run and the packer agree on any attached data: a run's unpacking on one
// thread and on four either refuses, or writes exactly the tree that
// `extract` writes, and `list` accepts the data. Whatever a run accepts, the
// packer can show and reproduce.
//
// Input: a first byte, then either an entry stream (first byte even), which
// is cut after its end marker and wrapped in one zstd frame, or what follows
// the header (odd), frames beginning with an index. A run of one frame reads
// nothing past the end marker, where list also looks for bytes that do not
// belong; so the one frame here ends with it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <zstd.h>

#include "attached_codec.h"
#include "attached_data_reader.h"
#include "extractor.h"
#include "failure.h"
#include "fuzz_support.h"
#include "fuzz_unpack.h"

namespace {

namespace fs = std::filesystem;

fuzzsupport::Arena& arena() {
  static fuzzsupport::Arena instance;
  return instance;
}

[[noreturn]] void finding(const std::string& what) {
  fprintf(stderr, "FINDING: %s\n", what.c_str());
  abort();
}

// What a tree holds, entry by entry: kind, the owner's execute bit, and the
// contents or link target. Attached data alone names no rooms (a program's
// own table does), so every file is compared byte for byte, whatever bits
// its record sets.
using Tree = std::map<std::string, std::string>;

Tree describe(const std::string& root) {
  Tree tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string name = item.path().lexically_relative(root).string();
    struct stat info;
    if (lstat(item.path().c_str(), &info) != 0) finding("cannot look at " + item.path().string());
    if (S_ISLNK(info.st_mode)) {
      tree[name] = "link " + fs::read_symlink(item.path()).string();
    } else if (S_ISDIR(info.st_mode)) {
      tree[name] = "directory";
    } else if (S_ISREG(info.st_mode)) {
      std::string kind = (info.st_mode & S_IXUSR) ? "file x " : "file - ";
      std::string contents;
      if (FILE* file = fopen(item.path().c_str(), "rb")) {
        char buffer[65536];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) contents.append(buffer, got);
        fclose(file);
      } else {
        finding("cannot read " + item.path().string());
      }
      tree[name] = kind + contents;
    } else {
      tree[name] = "other";
    }
  }
  return tree;
}

std::string show(const Tree& tree) {
  std::string out;
  for (const auto& [name, what] : tree) out += "  " + name + ": " + what.substr(0, 60) + "\n";
  return out;
}

// A run's unpacking on at most threads threads: true when it wrote the
// tree, false when it refused.
bool unpack(const std::string& attached, const std::string& directory, unsigned threads) {
  return fuzzsupport::unpackAttached(arena(), attached, directory, threads);
}

// What `list` does with the data: true when it accepts it (no damage, no
// entry refused).
bool listAccepts(std::string_view container) {
  try {
    vandolin::EntryNameRule rule(vandolin::holdsSeveralFrames(container));
    bool refused = false;
    vandolin::readContainer(container, [&](const vandolin::ListedEntry& entry) {
      if (rule.refusal(entry)) refused = true;
    });
    return !refused;
  } catch (const vandolin::Failure&) {
    return false;
  }
}

// Where the entry stream ends: after its end marker, or all of it when it
// has none.
size_t endMarkerEnd(const unsigned char* stream, size_t length) {
  size_t at = 0;
  while (at < length) {
    attachedformat::Read<attachedformat::EntryHead> head = attachedformat::readEntryHead(stream + at, length - at);
    if (head.damage != nullptr) return length;
    at += head.value.headLength;
    if (head.value.nameLength == 0) return at;
    if (!attachedformat::entryIsLink(head.value.flags)) {
      if (head.value.size > length - at) return length;
      at += head.value.size;
    }
  }
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string attached(attachedformat::magic, attachedformat::headerSize);
  if ((data[0] & 1) == 0) {
    size_t length = endMarkerEnd(data + 1, size - 1);
    std::string frame(ZSTD_compressBound(length), '\0');
    size_t frameSize = ZSTD_compress(frame.data(), frame.size(), data + 1, length, 1);
    if (ZSTD_isError(frameSize)) abort();
    attached.append(frame.data(), frameSize);
  } else {
    if (!attachedformat::beginsWithIndex(data + 1, size - 1)) return 0;
    attached.append(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  unsigned char trailer[attachedformat::trailerSize];
  attachedformat::writeTrailer(trailer, attached.size());
  attached.append(reinterpret_cast<const char*>(trailer), sizeof trailer);

  bool listed = listAccepts(attached);

  std::string directory = arena().freshDirectory();
  std::string input = directory + "/input";
  int fd = open(input.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, attached.data(), attached.size()) != static_cast<ssize_t>(attached.size()) ||
      close(fd) != 0) {
    abort();
  }
  std::string extracted = directory + "/extract";
  arena().enterWorkingDirectory();
  bool extractWrote = true;
  try {
    vandolin::extractTo(input, extracted);
  } catch (const vandolin::Failure&) {
    extractWrote = false;
  }
  arena().leaveWorkingDirectory();

  for (unsigned threads : {1u, 4u}) {
    std::string run = directory + "/run" + std::to_string(threads);
    mkdir(run.c_str(), 0700);
    if (!unpack(attached, run, threads)) continue;
    std::string who = "a run on " + std::to_string(threads) + " thread" + (threads == 1 ? "" : "s");
    if (!listed) finding(who + " wrote a tree of data that list refuses");
    if (!extractWrote) finding(who + " wrote a tree of data that extract refuses");
    Tree ran = describe(run);
    Tree wanted = describe(extracted);
    if (ran != wanted) finding(who + " wrote another tree than extract:\n" + show(ran) + "extract:\n" + show(wanted));
  }
  arena().checkAndClear(directory);
  return 0;
}
