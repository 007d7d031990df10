/*
 * Renders a Listing either as aligned text for people or as JSON. Both forms go through summary,
 * entries, carried libraries and environment in that order and sort nothing. The text form passes
 * names through printable, so that an odd name cannot break its line; the JSON form passes strings
 * through jsonString, which relies on utf8Length to keep the output valid UTF-8. Sizes are exact
 * in JSON, while the text shortens them unless exactBytes is set.
 */
#include "listing.h"

#include <cstdio>

#include "failure.h"
#include "human_size.h"

namespace vandolin {

namespace {

std::string sizeText(uint64_t bytes, bool exact) { return exact ? std::to_string(bytes) : humanSize(bytes); }

// Length of the valid UTF-8 sequence at text[at], or 0.
size_t utf8Length(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  // The lead byte's top bits give the length: 0xc3 starts a sequence of 2. A continuation byte
  // such as 0x80 cannot lead and gives 0.
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  // Masks off the length bits: 0xc3 & 0x1f is 3, and a following 0xa9 makes it (3 << 6) | 0x29 =
  // 0xe9.
  uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3f);
  }
  // Overlong forms, surrogates and values past Unicode are not valid.
  static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  // The bytes c0 80 decode to 0, below the least value of 0x80 for two bytes, and are refused as
  // overlong.
  if (code < least[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
  return length;
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    size_t length = utf8Length(text, at);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && length > 0) {
      out.append(text.substr(at, length));
      // Already past the whole sequence, so the loop's ++at must be skipped.
      at += length;
      continue;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    }
    ++at;
  }
  return out + "\"";
}

std::string listingText(const Listing& listing, bool exactBytes) {
  std::string out;
  for (const SummaryField& field : listing.summary) {
    std::string value;
    switch (field.kind) {
      case SummaryField::Kind::count: value = std::to_string(field.number); break;
      case SummaryField::Kind::bytes: value = sizeText(field.number, exactBytes); break;
      case SummaryField::Kind::text:
        // Continues the outer loop, so an absent text drops its line; the JSON form writes null
        // instead.
        if (!field.text) continue;
        value = printable(*field.text);
        break;
    }
    std::string label = field.label + ":";
    // Values start at column 18, or one space after a label too long for that.
    label.resize(std::max<size_t>(label.size() + 1, 18), ' ');
    out += label + value + "\n";
  }
  out += "\n";
  for (const ListingEntry& entry : listing.entries) {
    char size[32];
    // The width is a minimum: an exact size of up to 20 digits is not cut, it only widens the
    // line.
    std::snprintf(size, sizeof size, "%10s", sizeText(entry.size, exactBytes).c_str());
    std::string line = entry.symlink ? "link " : "file ";
    line += entry.executable ? "x " : "- ";
    line += size;
    line += "  " + printable(entry.name);
    if (entry.symlink) line += " -> " + printable(entry.target);
    if (entry.main) line += "  (main program)";
    if (entry.refusal) line += "  [refused by extract: " + *entry.refusal + "]";
    if (entry.replacesEarlier) line += "  (replaces the entry of this name before it)";
    out += line + "\n";
  }
  if (!listing.carried.empty()) out += "\ncarried libraries:\n";
  for (const CarriedLibrary& library : listing.carried) {
    out += "  " + printable(library.name) + "  needed by " + printable(library.neededBy);
    if (!library.source.empty()) out += "  (from " + printable(library.source) + ")";
    out += "\n";
  }
  if (!listing.environment.empty()) out += "\nset for the program ({APPDIR}: where it runs from):\n";
  for (const std::string& variable : listing.environment) out += "  " + printable(variable) + "\n";
  return out;
}

std::string listingJson(const Listing& listing) {
  std::string out = "{\n";
  for (const SummaryField& field : listing.summary) {
    out += "  " + jsonString(field.key) + ": ";
    if (field.kind != SummaryField::Kind::text) {
      out += std::to_string(field.number);
    } else {
      out += field.text ? jsonString(*field.text) : "null";
    }
    // The comma can follow each field, the last one too, because "items" comes next in every case.
    out += ",\n";
  }
  out += "  \"items\": [";
  // Written before each element: a bare line break first, a comma from then on, so none trails
  // after the last.
  const char* separator = "\n";
  for (const ListingEntry& entry : listing.entries) {
    out += separator;
    separator = ",\n";
    out += "    {\"name\": " + jsonString(entry.name) + ", \"type\": " + (entry.symlink ? "\"link\"" : "\"file\"");
    out += std::string(", \"executable\": ") + (entry.executable ? "true" : "false");
    out += ", \"size\": " + std::to_string(entry.size);
    if (entry.symlink) out += ", \"target\": " + jsonString(entry.target);
    out += std::string(", \"main\": ") + (entry.main ? "true" : "false");
    out += ", \"refused\": " + (entry.refusal ? jsonString(*entry.refusal) : std::string("null"));
    out += std::string(", \"replaces_earlier\": ") + (entry.replacesEarlier ? "true" : "false") + "}";
  }
  // An empty list closes at once as "[]".
  out += listing.entries.empty() ? "]" : "\n  ]";
  // Unlike "items", this key and "environment" are left out when empty. Each brings the comma that
  // parts it from the array before.
  if (!listing.carried.empty()) {
    out += ",\n  \"carried\": [";
    separator = "\n";
    for (const CarriedLibrary& library : listing.carried) {
      out += separator;
      separator = ",\n";
      out += "    {\"name\": " + jsonString(library.name) + ", \"needed_by\": " + jsonString(library.neededBy) +
             ", \"source\": " + (library.source.empty() ? std::string("null") : jsonString(library.source)) + "}";
    }
    out += "\n  ]";
  }
  if (!listing.environment.empty()) {
    out += ",\n  \"environment\": [";
    separator = "\n";
    for (const std::string& variable : listing.environment) {
      // Splits at the first "=", so "OPTS=a=b" has the name OPTS and the value a=b.
      size_t equals = variable.find('=');
      out += separator;
      separator = ",\n";
      out += "    {\"name\": " + jsonString(variable.substr(0, equals)) +
             ", \"value\": " + jsonString(variable.substr(equals + 1)) + "}";
    }
    out += "\n  ]";
  }
  out += "\n}\n";
  return out;
}

}  // namespace vandolin
