/*
 * Counts words in one pass over the characters, then ranks them; a separate lookup asks the
 * dynamic loader which file holds this code.
 */
#include "wordstats.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace wordstats {

std::vector<std::pair<std::string, std::size_t>> topWords(
    std::istream& input, const std::set<std::string>& stopWords, std::size_t limit) {
  std::map<std::string, std::size_t> counts;
  std::string word;
  auto flush = [&] {
    if (!word.empty() && !stopWords.contains(word)) ++counts[word];
    word.clear();
  };
  for (char c; input.get(c);) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else
      flush();
  }
  // Input may end inside a word, with no separator after it to trigger the count.
  flush();
  std::vector<std::pair<std::string, std::size_t>> ranked(counts.begin(), counts.end());
  // The map yields words alphabetically and a stable sort keeps that among ties: ant 1, cat 1, dog
  // 2 becomes dog, ant, cat.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > limit) ranked.resize(limit);
  return ranked;
}

std::string libraryPath() {
  Dl_info info{};
  // dladdr signals failure with 0, not -1.
  if (dladdr(reinterpret_cast<void*>(&libraryPath), &info) == 0 || info.dli_fname == nullptr) return "?";
  return info.dli_fname;
}

}  // namespace wordstats
