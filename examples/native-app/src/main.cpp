// wordfreq [-n N] [FILE...]: the most frequent words of the files (or of
// standard input), leaving out the stop words that travel with the program.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "wordstats.h"

int main(int argc, char** argv) {
  std::size_t limit = 5;
  std::stringstream text;
  bool readFile = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "-n" && i + 1 < argc) {
      limit = std::strtoul(argv[++i], nullptr, 10);
      continue;
    }
    std::ifstream file(argument);
    if (!file) {
      std::cerr << "wordfreq: cannot read " << argument << "\n";
      return 1;
    }
    text << file.rdbuf() << "\n";
    readFile = true;
  }
  if (!readFile) text << std::cin.rdbuf();

  // Data files lie beside the program, in the unpacked tree.
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::ifstream stopFile(self.parent_path().parent_path() / "share" / "stopwords.txt");
  std::set<std::string> stopWords;
  for (std::string word; stopFile >> word;) stopWords.insert(word);

  for (const auto& [word, count] : wordstats::topWords(text, stopWords, limit))
    std::cout << count << " " << word << "\n";
  std::cerr << "(" << stopWords.size() << " stop words; library " << wordstats::libraryPath() << ")\n";
  return 0;
}
