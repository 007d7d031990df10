// wordfreq [-n N] [FILE...]: the most frequent words of the files (or of
// standard input), leaving out the stop words that travel with the program.
// wordfreq --libraries: what libreport, beside it, says.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

#include "wordstats.h"

int main(int argc, char** argv) {
  // Another program of the tree, started by its path beside this one.
  if (argc == 2 && std::string(argv[1]) == "--libraries") {
    auto report = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libreport";
    execl(report.c_str(), "libreport", static_cast<char*>(nullptr));
    std::cerr << "wordfreq: cannot start " << report.string() << "\n";
    return 1;
  }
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
