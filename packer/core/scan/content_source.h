// Where the packer takes a file's contents from when they are not simply
// those of the file it scanned: a library brought in from outside the tree,
// a file given a new run path, or both.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vandolin {

struct ContentEdit {
  uint64_t offset = 0;  // within the original bytes
  std::string bytes;
};

struct ContentSource {
  std::string outsidePath;    // empty: the tree's own file
  bool inMemory = false;      // no file at all: the tail is everything
  uint64_t originalSize = 0;  // what the file had when it was read for planning
  std::vector<ContentEdit> edits;
  uint64_t zeros = 0;  // appended after the original bytes
  std::string tail;    // appended after the zeros
  bool setsInterpreter = false;  // stubformat::interpreterRooms
  bool setsScriptInterpreter = false;  // stubformat::scriptRooms
  uint64_t size() const { return originalSize + zeros + tail.size(); }

  // Applies the edits that fall into piece, which holds the original bytes
  // from offset on.
  void applyEdits(char* piece, uint64_t offset, uint64_t length) const {
    for (const ContentEdit& edit : edits) {
      uint64_t from = std::max(edit.offset, offset);
      uint64_t to = std::min(edit.offset + edit.bytes.size(), offset + length);
      if (from < to) edit.bytes.copy(piece + (from - offset), to - from, from - edit.offset);
    }
  }

  // The whole result, from the original bytes.
  std::string applied(std::string_view original) const {
    std::string out(original);
    applyEdits(out.data(), 0, out.size());
    out.append(zeros, '\0');
    return out + tail;
  }
};

}  // namespace vandolin
