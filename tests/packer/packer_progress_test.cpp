// What `pack` shows while it works: a status line redrawn in place on a
// terminal, only the summary line elsewhere, nothing with --quiet.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

using testsupport::ScratchDir;
using testsupport::writeFile;

// Within 80 columns whatever the numbers.
const std::regex summaryLine(
    "vandolin: packed [0-9]+ entries, [0-9.]+ [kM]B into [0-9.]+ (bytes|kB|MB) \\([0-9]+\\.[0-9] %\\) "
    "in [0-9]+\\.[0-9] s");

// Two megabytes of text that compresses, but not to nothing.
void makeTree(const std::string& app) {
  writeFile(app + "/run", "#!/bin/sh\n", 0755);
  // Words of 4096 kinds, from two random bytes each.
  const std::string noise = testsupport::randomBytes(1u << 20, 7);
  std::string text;
  for (size_t at = 0; text.size() < (2u << 20); at = (at + 2) % noise.size()) {
    unsigned low = static_cast<unsigned char>(noise[at]);
    unsigned high = static_cast<unsigned char>(noise[at + 1]);
    text += "word" + std::to_string(low | (high & 0x0f) << 8) + (high >> 4 < 2 ? "\n" : " ");
  }
  writeFile(app + "/data/text", text);
  writeFile(app + "/data/more", text.substr(0, 100000));
}

struct TerminalRun {
  int exitCode = -1;
  std::string output;
  double seconds = 0;
};

// Runs the packer with its standard error (and output) on a new pseudo-terminal.
TerminalRun runOnTerminal(const std::vector<std::string>& args, unsigned short columns = 120) {
  std::vector<std::string> argv{testsupport::vandolinBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::RunOptions options;
  options.terminal = true;
  options.terminalColumns = columns;
  auto start = std::chrono::steady_clock::now();
  testsupport::ProcessResult result = testsupport::runProcess(argv, options);
  return {result.exitCode(), result.out,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

std::vector<std::string> frames(const std::string& output) {
  std::vector<std::string> found;
  const std::string redraw = "\r\033[K";
  for (size_t at = output.find(redraw); at != std::string::npos;) {
    size_t next = output.find(redraw, at + redraw.size());
    std::string frame = output.substr(at + redraw.size(), next == std::string::npos ? std::string::npos
                                                                                    : next - at - redraw.size());
    if (!frame.empty()) found.push_back(frame);  // a bare erase
    at = next;
  }
  return found;
}

TEST(PackerProgressTest, TerminalShowsEachPhaseInPlaceWithinItsWidthThenOneSummaryLine) {
  ScratchDir scratch;
  makeTree(scratch / "app");
  // Enough entries that a redraw for each found would break the rate.
  for (int i = 0; i < 2000; ++i) writeFile(scratch / ("app/many/" + std::to_string(i)), std::to_string(i));
  struct Case {
    unsigned short columns;
    std::string emptyBar;  // the bar's length follows the width
    bool allFields;        // the entry count always fits beside the bar
  };
  for (const Case& test : {Case{60, "[..............]", false}, Case{200, "[" + std::string(49, '.') + "]", true}}) {
    SCOPED_TRACE(test.columns);
    TerminalRun run = runOnTerminal({"pack", scratch / "app", "-o", scratch / "program", "--level", "19"}, test.columns);
    ASSERT_EQ(run.exitCode, 0) << run.output;

    std::vector<std::string> shown = frames(run.output);
    ASSERT_GE(shown.size(), 5u) << run.output;
    EXPECT_EQ(shown.front(), "scanning: 1 entry");
    // The bar from its first frame to its full one, then linking, each
    // overwriting the one before (no newline in between), none wider than
    // the terminal less its last column.
    auto bar = std::find_if(shown.begin(), shown.end(), [](const std::string& f) { return f.starts_with("["); });
    ASSERT_NE(bar, shown.end());
    EXPECT_TRUE(bar->starts_with(test.emptyBar + "    0%  0 bytes/2.2 MB")) << *bar;
    const std::string& full = shown[shown.size() - 3];
    EXPECT_TRUE(full.starts_with("[" + std::string(test.emptyBar.size() - 2, '#') + "]  100%  2.2/2.2 MB")) << full;
    if (test.allFields) {
      for (auto frame = bar; frame != shown.end() - 2; ++frame) {
        EXPECT_NE(frame->find("/2003 entries"), std::string::npos) << *frame;
      }
    }
    EXPECT_TRUE(shown[shown.size() - 2].starts_with("writing the program")) << shown[shown.size() - 2];
    for (size_t i = 0; i + 1 < shown.size(); ++i) {
      EXPECT_EQ(shown[i].find('\n'), std::string::npos) << shown[i];
      EXPECT_LT(shown[i].size(), test.columns) << shown[i];
    }

    // The last redraw erases the status line; the summary stands alone.
    std::string last = shown.back();
    ASSERT_TRUE(last.ends_with("\r\n")) << last;  // the terminal turns \n into \r\n
    EXPECT_TRUE(std::regex_match(last.substr(0, last.size() - 2), summaryLine)) << last;
    EXPECT_LE(last.size() - 2, 80u);
    EXPECT_EQ(run.output.find("vandolin: packed"), run.output.rfind("vandolin: packed"));

    // At most ten redraws a second, besides the ones where a phase begins or
    // ends and two a second while linking.
    EXPECT_LE(static_cast<double>(shown.size()), run.seconds * 12 + 6) << shown.size() << " in " << run.seconds;
  }
}

// A big file moves the line while it is compressed, and Ctrl-C then leaves
// an empty line for the prompt and no files.
TEST(PackerProgressTest, ABigFileShowsItsOwnProgressAndAnInterruptLeavesACleanLine) {
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  std::string text;
  const std::string noise = testsupport::randomBytes(1u << 20, 11);
  for (size_t at = 0; text.size() < (24u << 20); at = (at + 2) % noise.size()) {
    text += "w" + std::to_string(static_cast<unsigned char>(noise[at]) << 4 | (noise[at + 1] & 0x0f)) + " ";
  }
  writeFile(scratch / "app/data/big", text);
  std::filesystem::create_directories(scratch / "out");
  std::filesystem::create_directories(scratch / "tmp");
  testsupport::RunOptions options;
  options.terminal = true;
  options.env["TMPDIR"] = scratch / "tmp";
  testsupport::Process pack(
      {testsupport::vandolinBinary(), "pack", scratch / "app", "-o", scratch / "out/program", "--level", "19"},
      options);
  ASSERT_TRUE(pack.waitForOutput("in data/big ", 60)) << pack.out();
  ASSERT_EQ(kill(pack.pid(), SIGINT), 0);
  testsupport::ProcessResult result = pack.finish();
  EXPECT_EQ(result.termSignal(), SIGINT) << result.describe();
  EXPECT_TRUE(result.out.ends_with("\r\033[K")) << result.out.substr(result.out.size() - 40);
  EXPECT_TRUE(std::filesystem::is_empty(scratch / "out"));
  EXPECT_TRUE(std::filesystem::is_empty(scratch / "tmp"));
}

TEST(PackerProgressTest, ElsewhereOnlyTheSummaryAndWithQuietNothing) {
  ScratchDir scratch;
  makeTree(scratch / "app");
  auto plain = testsupport::runVandolin({"pack", scratch / "app", "-o", scratch / "one", "--level", "3"});
  ASSERT_TRUE(plain.err.ends_with("\n")) << plain.err;
  EXPECT_TRUE(std::regex_match(plain.err.substr(0, plain.err.size() - 1), summaryLine)) << plain.err;
  EXPECT_EQ(plain.out, "");

  auto quiet = testsupport::runVandolin({"pack", scratch / "app", "-o", scratch / "two", "--level", "3", "--quiet"});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "");

  TerminalRun onTerminal =
      runOnTerminal({"pack", scratch / "app", "-o", scratch / "three", "--level", "3", "--quiet"});
  EXPECT_EQ(onTerminal.exitCode, 0);
  EXPECT_EQ(onTerminal.output, "");
}

TEST(PackerProgressTest, AnErrorAfterTheScanErasesTheStatusLineFirst) {
  ScratchDir scratch;
  makeTree(scratch / "app");
  TerminalRun run = runOnTerminal({"pack", scratch / "app", "-o", scratch / "program", "--main", "absent"});
  EXPECT_EQ(run.exitCode, 1);
  std::vector<std::string> shown = frames(run.output);
  ASSERT_FALSE(shown.empty()) << run.output;
  EXPECT_EQ(shown.back(), "vandolin: main program absent is not a file in " + scratch / "app" + "\r\n");
}

}  // namespace
