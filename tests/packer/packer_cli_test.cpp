// The `vandolin` command line itself: help, version and usage errors, each
// with its exact output and exit status (0 done, 1 failed, 2 misused).
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "process.h"

namespace {

// Runs the vandolin binary once for each row of a table and compares exit status, standard output
// and standard error in full. The help texts are kept as files in the source tree; golden reads
// them, and an unreadable or empty one is recorded as a failure, so it cannot pass unnoticed as an
// empty expectation. A second test reads the same files without running the binary and checks
// their layout.
std::string golden(const std::string& name) {
  std::ifstream file(std::string(TEST_SOURCE_DIR) + "/packer/golden/" + name);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// One command line, without the program name, and the complete result it must give.
struct Golden {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Adds the prefix and the newline that the program's error messages carry. The last row uses it
// for a failed read as well, so the status and not this text tells misuse from failure.
std::string usage(const std::string& message) { return "vandolin: " + message + "\n"; }

// The rows also fix which complaint comes first: "pack --mian --help" prints help with status 0,
// while "pack --mian hello" names the typo and not the missing -o. Numbers are tried just outside
// their range, such as 23 for a level up to 22, 9 for a window log from 10 and 262143 for a frame
// size from 262144. A suggestion appears for a near miss or a beginning such as "extr", but not
// for "frobnicate".
TEST(PackerCliTest, CommandLinesGiveTheirExactOutputAndStatus) {
  // The zstd version is asked of the library this test is linked with, so the row holds as long as
  // the packer uses the same one.
  const std::string version = std::string("vandolin ") + VANDOLIN_VERSION_TEXT + " (zstd " + ZSTD_versionString() + ")\n";
  const std::string help = golden("vandolin-help.txt");
  const std::string packHelp = golden("pack-help.txt");
  const std::vector<Golden> cases = {
      {{"--help"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"help"}, 0, help, ""},
      {{"pack", "--help"}, 0, packHelp, ""},
      {{"help", "pack"}, 0, packHelp, ""},
      // Help wins over what else is wrong on the line.
      {{"pack", "--mian", "--help"}, 0, packHelp, ""},
      {{"list", "-h"}, 0, golden("list-help.txt"), ""},
      {{"extract", "--help"}, 0, golden("extract-help.txt"), ""},
      {{"link", "--help"}, 0, golden("link-help.txt"), ""},
      {{"try", "--help"}, 0, golden("try-help.txt"), ""},
      {{"--version"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
      {{"version"}, 0, version, ""},

      {{}, 2, "", usage("missing command. Try 'vandolin --help'.")},
      {{"pakc"}, 2, "", usage("unknown command 'pakc'; did you mean 'pack'? Try 'vandolin --help'.")},
      {{"lsit", "x"}, 2, "", usage("unknown command 'lsit'; did you mean 'list'? Try 'vandolin --help'.")},
      {{"extr", "x", "y"}, 2, "", usage("unknown command 'extr'; did you mean 'extract'? Try 'vandolin --help'.")},
      {{"frobnicate"}, 2, "", usage("unknown command 'frobnicate'. Try 'vandolin --help'.")},
      {{"help", "pakc"}, 2, "", usage("unknown command 'pakc'; did you mean 'pack'? Try 'vandolin --help'.")},
      {{"--foo"}, 2, "", usage("unknown option '--foo'. Try 'vandolin --help'.")},
      {{"--verison"}, 2, "", usage("unknown option '--verison'; did you mean '--version'? Try 'vandolin --help'.")},
      {{"pack", "app", "-o", "out", "--mian", "hello"}, 2, "",
       usage("unknown option '--mian'; did you mean '--main'? Try 'vandolin pack --help'.")},
      // Unknown before missing: the typo is what the person has to fix.
      {{"pack", "--mian", "hello"}, 2, "",
       usage("unknown option '--mian'; did you mean '--main'? Try 'vandolin pack --help'.")},
      {{"pack", "app", "-o", "out", "--exclude-form=x"}, 2, "",
       usage("unknown option '--exclude-form'; did you mean '--exclude-from'? Try 'vandolin pack --help'.")},
      {{"pack", "app", "-o", "out", "--frame-size", "262143"}, 2, "",
       usage("--frame-size: '262143' is not a number of bytes from 262144")},
      {{"pack", "app", "-o", "out", "--frames-at-once", "0"}, 2, "",
       usage("--frames-at-once: '0' is not a number from 1 to 64")},
      {{"pack", "app", "-o", "out", "--dry"}, 2, "",
       usage("unknown option '--dry'; did you mean '--dry-run'? Try 'vandolin pack --help'.")},
      {{"extract", "f", "d", "--quite"}, 2, "",
       usage("unknown option '--quite'; did you mean '--quiet'? Try 'vandolin extract --help'.")},
      {{"list", "--jsno", "f"}, 2, "",
       usage("unknown option '--jsno'; did you mean '--json'? Try 'vandolin list --help'.")},
      {{"list", "-x", "f"}, 2, "", usage("unknown option '-x'. Try 'vandolin list --help'.")},
      {{"cache", "cleen"}, 2, "", usage("cache: no directory 'cleen'; did you mean 'vandolin cache clean'?")},
      {{"list", "a", "b"}, 2, "", usage("unexpected argument 'b'. Try 'vandolin list --help'.")},
      {{"pack"}, 2, "", usage("missing APPDIR. Try 'vandolin pack --help'.")},
      {{"pack", "app"}, 2, "", usage("missing -o OUTPUT. Try 'vandolin pack --help'.")},
      {{"extract", "f"}, 2, "", usage("missing DIR. Try 'vandolin extract --help'.")},
      {{"pack", "app", "-o", "out", "--level", "abc"}, 2, "",
       usage("--level: 'abc' is not a whole number from 1 to 22. Try 'vandolin pack --help'.")},
      {{"pack", "app", "-o", "out", "--level", "23"}, 2, "",
       usage("--level: '23' is not a whole number from 1 to 22. Try 'vandolin pack --help'.")},
      {{"pack", "app", "-o", "out", "--level", "3x"}, 2, "",
       usage("--level: '3x' is not a whole number from 1 to 22. Try 'vandolin pack --help'.")},
      {{"pack", "app", "-o", "out", "--window-log", "9"}, 2, "",
       usage("--window-log: '9' is not a whole number from 10 to 27. Try 'vandolin pack --help'.")},
      {{"pack", "app", "-o", "out", "--level"}, 2, "",
       usage("option '--level' needs a value. Try 'vandolin pack --help'.")},

      // A failure of the work, not of the command line.
      {{"list", "/nonexistent"}, 1, "", usage("cannot read /nonexistent: No such file or directory")},
  };
  for (const Golden& test : cases) {
    // For the failure message only. The arguments themselves are passed one by one in argv and
    // never joined.
    std::string line = "vandolin";
    for (const std::string& arg : test.args) line += " " + arg;
    SCOPED_TRACE(line);
    std::vector<std::string> argv{testsupport::vandolinBinary()};
    argv.insert(argv.end(), test.args.begin(), test.args.end());
    testsupport::ProcessResult result = testsupport::runProcess(argv);
    EXPECT_EQ(result.exitCode(), test.status);
    EXPECT_EQ(result.out, test.out);
    // Checking both streams shows that help leaves standard error empty and that an error prints
    // nothing on standard output.
    EXPECT_EQ(result.err, test.err);
  }
}

// The golden texts themselves: one screen each, within 80 columns, the
// examples last.
TEST(PackerCliTest, HelpTextsFitEightyColumnsAndEndWithExamples) {
  // A name stands for its file, "pack" for golden/pack-help.txt. The list is kept by hand, so a
  // new help text is checked only after it is added here.
  for (const char* name : {"vandolin", "pack", "list", "extract", "link", "try"}) {
    SCOPED_TRACE(name);
    std::istringstream text(golden(std::string(name) + "-help.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    EXPECT_LE(lines.size(), 40u);
    // getline has dropped the newline, so the limit applies to the text alone. size() counts
    // bytes, so a character outside ASCII takes up more than one.
    for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;
    auto examples = std::find(lines.begin(), lines.end(), "Examples:");
    // Must come before the next check, since stepping past end() is undefined. The heading has to
    // be a line of its own, with nothing around it.
    ASSERT_NE(examples, lines.end());
    ASSERT_NE(examples + 1, lines.end());
    // Runs to the end of the file, so the examples must be its last part; even a blank line
    // between or after them fails.
    for (auto line = examples + 1; line != lines.end(); ++line) {
      EXPECT_TRUE(line->starts_with("  vandolin ")) << *line;
    }
  }
}

}  // namespace
