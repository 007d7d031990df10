// The order of records chosen for the launcher's start: runs of small files
// go between large ones, and nothing else about the stream changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "entry_order.h"

namespace {

using vandolin::TreeEntry;

// A name without a slash, such as "run", yields the empty string, so the main program forms a run
// of its own. The test below groups names by this key.
std::string directoryOf(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash);
}

// count files of size bytes each in directory.
void addFiles(std::vector<TreeEntry>& entries, const std::string& directory, int count, uint64_t size) {
  for (int i = 0; i < count; ++i) {
    TreeEntry entry;
    entry.name = directory + "/f" + std::to_string(i);
    entry.size = size;
    entries.push_back(entry);
  }
}

// reordered selects the checks: when false the order must come back exactly as given, when true it
// must change under the rules tested below.
struct OrderCase {
  const char* name;
  std::vector<TreeEntry> entries;  // main program first
  bool reordered;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in messages instead
// of the raw bytes of the struct.
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

std::vector<TreeEntry> withMain() {
  TreeEntry main;
  main.name = "run";
  main.executable = true;
  main.size = 100;
  return {main};
}

// Twelve files of 4 MiB come first, then 900 files of 2000 bytes, 300,000 bytes per directory. The
// link shares its directory with zone5's files, so it must stay at the end of that run.
OrderCase smallFilesLast() {
  auto entries = withMain();
  for (int d = 0; d < 6; ++d) addFiles(entries, "lib/big" + std::to_string(d), 2, 4 << 20);
  for (int d = 0; d < 6; ++d) addFiles(entries, "share/zone" + std::to_string(d), 150, 2000);
  TreeEntry link;
  link.name = "share/zone5/localtime";
  link.symlink = true;
  link.target = "f0";
  entries.push_back(link);
  return {"small_files_last", entries, true};
}

OrderCase onlySmall() {
  auto entries = withMain();
  for (int d = 0; d < 4; ++d) addFiles(entries, "zone" + std::to_string(d), 50, 1000);
  return {"only_small_files", entries, false};
}

OrderCase onlyLarge() {
  auto entries = withMain();
  for (int d = 0; d < 4; ++d) addFiles(entries, "lib" + std::to_string(d), 3, 1 << 20);
  return {"only_large_files", entries, false};
}

class EntryOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(EntryOrder, KeepsEveryRecordAndEachDirectoryRunWhole) {
  const OrderCase& c = GetParam();
  // A copy, because the call reorders its argument in place and the parameter must remain as the
  // reference order.
  std::vector<TreeEntry> entries = c.entries;
  vandolin::orderForUnpacking(entries);

  std::vector<std::string> before, after;
  for (const auto& e : c.entries) before.push_back(e.name);
  for (const auto& e : entries) after.push_back(e.name);
  EXPECT_EQ(after.front(), "run") << "the main program must stay first";
  EXPECT_TRUE(std::is_permutation(before.begin(), before.end(), after.begin(), after.end()));
  if (!c.reordered) {
    EXPECT_EQ(after, before);
    return;
  }
  EXPECT_NE(after, before);
  // Each directory's files together and in their order.
  std::map<std::string, std::vector<std::string>> byDirectoryBefore, byDirectoryAfter;
  std::vector<std::string> runs;
  for (const auto& name : after) {
    // A new run starts whenever the directory changes, so a split directory is listed twice: a, b,
    // a gives three runs but only two map keys, and the size comparison below fails.
    if (runs.empty() || runs.back() != directoryOf(name)) runs.push_back(directoryOf(name));
    byDirectoryAfter[directoryOf(name)].push_back(name);
  }
  for (const auto& name : before) byDirectoryBefore[directoryOf(name)].push_back(name);
  // The vectors in the maps are compared element by element, so this catches a changed order
  // inside a directory as well as a missing file.
  EXPECT_EQ(byDirectoryAfter, byDirectoryBefore);
  EXPECT_EQ(runs.size(), byDirectoryBefore.size()) << "a directory's files were split";
  // Small files no longer wait for all the large ones: some come before the
  // last large file, and the large ones keep their order among themselves.
  auto firstSmall = std::find(after.begin(), after.end(), "share/zone0/f0");
  // This is the last large file in the input, and still the last in the output as long as the
  // large runs keep their order, which is checked at the end.
  auto lastBig = std::find(after.begin(), after.end(), "lib/big5/f1");
  EXPECT_LT(firstSmall - after.begin(), lastBig - after.begin());
  std::vector<std::string> bigRuns;
  for (const auto& run : runs) {
    if (run.rfind("lib/", 0) == 0) bigRuns.push_back(run);
  }
  // Sorting by name matches the input order only because the directory numbers have one digit;
  // "lib/big10" would sort before "lib/big2".
  EXPECT_TRUE(std::is_sorted(bigRuns.begin(), bigRuns.end()));
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Trees, EntryOrder, testing::Values(smallFilesLast(), onlySmall(), onlyLarge()),
                         [](const testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

}  // namespace
