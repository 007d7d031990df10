/*
 * Vets an extraction spec in one pass from left to right and returns the text of the first problem
 * met, or nullopt when there is none. Text outside braces is only counted, while each closed key
 * is looked up in the table of names. Nothing is expanded here, so a spec that passes can still
 * outgrow the directory buffer once its keys are replaced.
 */
#include "packer/spec_check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>

namespace vandolin {

namespace {

// What the launcher can expand: its key names, its key buffer and its
// extraction directory buffer.
constexpr std::array<std::string_view, 10> knownKeys = {
    "TEMP", "PROGRAM", "PROGRAM_BASE", "PROGRAM_DIR", "PID",
    "HOME", "CACHE_DIR", "RANDOM", "TIME_US", "TIME"};
constexpr size_t keyNameCapacity = 1024;
constexpr size_t directoryCapacity = 4096;

// Ignores case, so "{temp}" matches TEMP. The sizes are compared first because std::equal reads as
// many characters of name as key has.
bool isKnownKey(std::string_view name) {
  return std::any_of(knownKeys.begin(), knownKeys.end(), [name](std::string_view key) {
    return key.size() == name.size() &&
           std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
             return std::toupper(static_cast<unsigned char>(a)) ==
                    std::toupper(static_cast<unsigned char>(b));
           });
  });
}

std::string quoted(std::string_view name) { return "'{" + std::string(name) + "}'"; }

}  // namespace

std::optional<std::string> checkExtractionSpec(std::string_view spec) {
  if (spec.find('\0') != std::string_view::npos) {
    return "the extraction spec contains a NUL byte";
  }
  size_t literalLength = 0;
  // Doubles as the parser's state: npos means the scan is in literal text.
  size_t keyStart = std::string_view::npos;  // position of the open '{'
  for (size_t i = 0; i < spec.size(); ++i) {
    char c = spec[i];
    if (c == '{') {
      // The launcher would silently drop what was collected so far.
      if (keyStart != std::string_view::npos) {
        return "'{' at offset " + std::to_string(i) + " inside an open key (there is no escape for braces)";
      }
      keyStart = i;
    } else if (c == '}') {
      if (keyStart == std::string_view::npos) {
        return "'}' at offset " + std::to_string(i) + " with no key open";
      }
      // For "a{PID}" the brace opened at 1 and closes at 5, so the name is the 3 characters from
      // offset 2.
      std::string_view name = spec.substr(keyStart + 1, i - keyStart - 1);
      if (name.empty()) return "empty key '{}' at offset " + std::to_string(keyStart);
      if (!isKnownKey(name)) return "unknown key " + quoted(name);
      keyStart = std::string_view::npos;
    } else if (keyStart != std::string_view::npos) {
      // The difference is the name's length including this character: 1023 pass and the 1024th is
      // refused, which leaves a byte for the terminating zero.
      if (i - keyStart >= keyNameCapacity) {
        return "key name at offset " + std::to_string(keyStart) + " has " +
               std::to_string(keyNameCapacity) + " characters or more";
      }
    } else {
      ++literalLength;
    }
  }
  if (keyStart != std::string_view::npos) {
    return "key opened at offset " + std::to_string(keyStart) + " is never closed with '}'";
  }
  // The added byte is the terminating zero: 4095 literal bytes fit, 4096 do not.
  if (literalLength + 1 > directoryCapacity) {
    return "the literal text alone (" + std::to_string(literalLength) +
           " bytes) does not fit the " + std::to_string(directoryCapacity) +
           "-byte extraction directory";
  }
  return std::nullopt;
}

}  // namespace vandolin
