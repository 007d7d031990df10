// Word frequencies of a text, for the native example.
#pragma once

#include <cstddef>
#include <istream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#define WORDSTATS_API __attribute__((visibility("default")))

namespace wordstats {

// Lower-cased words (letters and digits) of input, without the stop words,
// most frequent first, ties in alphabetical order; at most limit of them.
WORDSTATS_API std::vector<std::pair<std::string, std::size_t>> topWords(
    std::istream& input, const std::set<std::string>& stopWords, std::size_t limit);

// The file this library was loaded from.
WORDSTATS_API std::string libraryPath();

}  // namespace wordstats
