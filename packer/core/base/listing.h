// What `list` and `pack --dry-run` print about a set of entries: a summary
// of the whole, then one line for each entry; or, for scripts, one JSON
// object of the shape documented in docs/commands.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vandolin {

// One line of the summary, and one member of the JSON object.
struct SummaryField {
  enum class Kind { count, bytes, text };
  std::string key;    // JSON member name
  std::string label;  // text label
  Kind kind = Kind::count;
  uint64_t number = 0;
  std::optional<std::string> text;  // Kind::text; nullopt is JSON null and no text line
};

struct ListingEntry {
  std::string name;
  bool symlink = false;
  bool executable = false;
  uint64_t size = 0;  // a link: its target's length
  std::string target;
  bool main = false;
  std::optional<std::string> refusal;  // why extract would refuse it
  bool replacesEarlier = false;  // takes the place of an earlier entry of its name
};

// A library that pack --portable brought into the tree.
struct CarriedLibrary {
  std::string name;      // in the carried directory
  std::string neededBy;  // the first file that needs it, by its name in the packed tree
  std::string source;    // where it was taken from; empty for a link to another carried name
};

struct Listing {
  std::vector<SummaryField> summary;
  std::vector<ListingEntry> entries;
  std::vector<CarriedLibrary> carried;
  std::vector<std::string> environment;  // NAME=VALUE the launcher sets (pack --env)
};

// The summary lines, a blank line, the entry lines, the carried
// libraries and the variables set for the program, if any. Sizes for people ("3.4 kB") unless exactBytes.
std::string listingText(const Listing& listing, bool exactBytes);
std::string listingJson(const Listing& listing);

// A JSON string: UTF-8 passes, control characters and '"', '\' are escaped,
// and a byte that is not part of valid UTF-8 becomes \u00XX (its Latin-1
// reading), so that any name gives valid JSON.
std::string jsonString(std::string_view text);

}  // namespace vandolin
