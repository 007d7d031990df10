// `vandolin extract`: writes the entries of a packed program or an
// attached-data file into a directory, for inspection, without running it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "attached_data_reader.h"

namespace vandolin {

struct ExtractedSize {
  uint64_t entries = 0;
  uint64_t fileBytes = 0;
};

// What extract, and a run of a packed program, refuse: a name that is
// absolute, has an empty, "." or ".." component, or leads through an
// earlier link or file; and a repeated name where a directory was made. A
// file or link of a name written before replaces the earlier entry in data
// of one frame, as a run does; in data of several frames, which threads
// write in any order, any name met again is damage (a Failure). One object
// per container, fed its entries in order.
class EntryNameRule {
 public:
  explicit EntryNameRule(bool severalFrames = false) : severalFrames_(severalFrames) {}
  // Why the entry is refused, or nullopt; only accepted entries count for
  // the ones after them.
  std::optional<std::string> refusal(const ListedEntry& entry);
  // Whether the entry last accepted replaces an earlier one of its name.
  bool replacesEarlier() const { return replaces_; }

 private:
  enum class Kind { directory, file, link };
  bool severalFrames_;
  bool replaces_ = false;
  std::map<std::string, Kind> made_;
};

// The file comes from elsewhere: every entry is checked (EntryNameRule)
// before anything is written, and a refusal is a Failure. dir is made when
// missing and must be empty when not. Writing then walks down from dir
// without following links, so even a check missed here cannot write outside
// it. complete, if any, runs once everything is written (to finish files in
// place); a failure while writing or completing removes what was written.
ExtractedSize extractTo(const std::string& file, const std::string& dir, const std::function<void()>& complete = {});

}  // namespace vandolin
