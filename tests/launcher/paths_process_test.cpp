// The launcher's own path, the run's environment variables and the built-in
// spec, seen from the packed application.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// Reports what the launcher handed over; $0 is the extracted program, so
// its directory is the extraction directory.
const char* const reportScript = R"SH(#!/bin/sh
echo "directory=$TAVRIN_ONEFILE_DIRECTORY"
echo "argv0=$TAVRIN_ORIGINAL_ARGV0"
echo "parent=$TAVRIN_ONEFILE_PARENT"
echo "ppid=$PPID"
echo "random=${TAVRIN_ONEFILE_RANDOM-unset}"
echo "time_us=${TAVRIN_ONEFILE_TIME_US-unset}"
echo "start=${TAVRIN_ONEFILE_START-unset}"
echo "extracted=$(dirname "$0")"
)SH";

// Splits each line at its first '=', so a value keeps any later ones: "argv0=a=b" yields "a=b"
// under "argv0". Lines without '=' are dropped and a repeated key keeps its last value. A key the
// script never printed reads as an empty string through operator[], so comparing two missing keys
// would succeed.
std::map<std::string, std::string> parseReport(const std::string& text) {
  std::map<std::string, std::string> report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return report;
}

// GoogleTest builds a new fixture for each test, so scratch_ and everything packed below it is
// never shared between tests.
class PathsProcessTest : public testing::Test {
 protected:
  // Packs the report script as bin/<name> and returns its path.
  std::string pack(const std::string& name, const std::vector<std::string>& extraArgs = {}) {
    // No directory is made for app first; this relies on writeFile creating missing parents.
    writeFile(scratch_ / "app/run.sh", reportScript, 0755);
    fs::create_directories(scratch_ / "bin");
    std::vector<std::string> args{"--main", "run.sh"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return packProgram(scratch_ / "app", scratch_ / ("bin/" + name), args);
  }

  // Takes options by value, so the added variable stays out of the caller's copy. emplace leaves
  // an XDG_CACHE_HOME the caller already set alone. The exit code check is not fatal: after a
  // failed launch the report is still parsed, perhaps empty, and the caller's comparisons go on.
  std::map<std::string, std::string> run(const std::vector<std::string>& argv, RunOptions options) {
    options.env.emplace("XDG_CACHE_HOME", cacheHome());
    ProcessResult result = runProcess(argv, options);
    EXPECT_EQ(result.exitCode(), 0) << result.describe();
    return parseReport(result.out);
  }

  std::string cacheHome() const { return scratch_ / "cache"; }
  // canonical resolves symbolic links on the way to the scratch directory, to match a launcher
  // that reports its real location. It throws when bin does not exist, so call this only after
  // pack or an explicit create_directories.
  std::string binDirectory() const { return fs::canonical(scratch_ / "bin").string(); }

  ScratchDir scratch_;
};

TEST_F(PathsProcessTest, DirectoryIsTheRealExecutablesAndArgv0IsVerbatim) {
  std::string program = pack("prog");
  // The link sits outside bin, so reporting the link's own directory instead of the target's would
  // fail the comparison.
  fs::create_symlink(program, scratch_ / "link");
  struct Start {
    const char* how;
    std::vector<std::string> argv;
    std::string workingDirectory;
    std::optional<std::string> argv0;
    std::string expectedArgv0;
  } starts[] = {
      {"symbolic link", {scratch_ / "link"}, "", std::nullopt, scratch_ / "link"},
      {"relative path", {"./prog"}, scratch_ / "bin", std::nullopt, "./prog"},
      {"made-up argument zero", {program}, "", "made-up name", "made-up name"},
  };
  for (Start& start : starts) {
    SCOPED_TRACE(start.how);
    RunOptions options;
    options.workingDirectory = start.workingDirectory;
    // Only the made-up case overrides the argument vector; the other two expect argument zero to
    // be the very path they were started by.
    if (start.argv0) options.argv = std::vector<std::string>{*start.argv0};
    auto report = run(start.argv, options);
    EXPECT_EQ(report["directory"], binDirectory());
    EXPECT_EQ(report["argv0"], start.expectedArgv0);
  }
}

TEST_F(PathsProcessTest, CallersRunVariablesDoNotReachTheChild) {
  std::string program = pack("prog");
  RunOptions options;
  options.env = {{"TAVRIN_ONEFILE_PARENT", "abc"},
                 {"TAVRIN_ONEFILE_RANDOM", "caller-random"},
                 {"TAVRIN_ONEFILE_START", "1_2"},
                 {"TAVRIN_ONEFILE_TIME_US", "000003"}};
  auto report = run({program}, options);
  // Checked before the equality below, which would also hold if both values were missing. The
  // planted "abc" cannot match a decimal number either.
  EXPECT_TRUE(std::regex_match(report["parent"], std::regex("[1-9][0-9]*"))) << report["parent"];
  EXPECT_EQ(report["parent"], report["ppid"]);
  EXPECT_EQ(report["extracted"], cacheHome() + "/vandolin/" + report["ppid"]);
  // The script's ${NAME-unset} prints "unset" only for a variable that is absent, not for an empty
  // one, so these lines demand removal rather than blanking.
  EXPECT_EQ(report["random"], "unset");
  EXPECT_EQ(report["start"], "unset");
  EXPECT_EQ(report["time_us"], "unset");
}

TEST_F(PathsProcessTest, RandomAndTimeSpecExtractsWhereTheVariablesSay) {
  std::string program = pack("prog", {"--extraction-spec", "{TEMP}/x/{RANDOM}_{TIME_US}"});
  std::string temp = scratch_ / "tmp";
  RunOptions options;
  // The doubled slash must not survive into the extraction path, which is expected to continue
  // with a single "/x/". "caller" has six characters and so cannot pass for the eleven-character
  // random value.
  options.env = {{"TMPDIR", temp + "//"}, {"TAVRIN_ONEFILE_RANDOM", "caller"}};
  auto report = run({program}, options);
  EXPECT_TRUE(std::regex_match(report["random"], std::regex("[A-Za-z0-9_-]{11}")))
      << report["random"];
  EXPECT_TRUE(std::regex_match(report["time_us"], std::regex("[0-9]{6}"))) << report["time_us"];
  EXPECT_EQ(report["extracted"], temp + "/x/" + report["random"] + "_" + report["time_us"]);
  // The spec has no {TIME} key, so its variable stays absent although the two keys that are used
  // export theirs.
  EXPECT_EQ(report["start"], "unset");
}

TEST_F(PathsProcessTest, EveryKeyInABuiltInSpec) {
  // pack refuses directory keys past the start; link builds the spec
  // unchecked, so the launcher's expansion of every key anywhere is seen.
  fs::create_directories(scratch_ / "bin");
  writeFile(scratch_ / "all.zqv",
            testsupport::container(testsupport::zstdFrame(
                testsupport::entryStream({{"run.sh", reportScript, /*executable=*/true}}))));
  // The name prog.bin has an extension so that {PROGRAM} and {PROGRAM_BASE} expand differently, to
  // bin/prog.bin and bin/prog. Keys in lower and mixed case have to work as well.
  std::string program = testsupport::linkProgram(
      scratch_ / "all.zqv", scratch_ / "bin/prog.bin",
      {"--extraction-spec",
       "{TEMP}/all/{pid}_{Random}_{TIME_US}_{time}{PROGRAM_DIR}/d{HOME}/h{CACHE_DIR}"
       "/c{PROGRAM}/p{PROGRAM_BASE}"});
  std::string temp = scratch_ / "tmp";
  std::string home = scratch_ / "home";
  RunOptions options;
  // A relative XDG_CACHE_HOME is to be ignored, making {CACHE_DIR} fall back to .cache under HOME,
  // whose trailing slash is dropped.
  options.env = {{"TMPDIR", temp}, {"HOME", home + "/"}, {"XDG_CACHE_HOME", "relative"}};
  ProcessResult result = runProcess({program}, options);
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  auto report = parseReport(result.out);
  std::string bin = binDirectory();
  // Process id, random part and times differ per run, so they come from the report. Absolute
  // values nest inside the path: with scratch at /s, the part after the times reads
  // /s/bin/d/s/home/h/s/home/.cache/c/s/bin/prog.bin/p/s/bin/prog.
  std::string expected = temp + "/all/" + report["ppid"] + "_" + report["random"] + "_" +
                         report["time_us"] + "_" + report["start"] + bin + "/d" + home + "/h" +
                         home + "/.cache/c" + bin + "/prog.bin/p" + bin + "/prog";
  EXPECT_EQ(report["extracted"], expected);
  // The part after the underscore carries no leading zeros: 5 matches, 000005 does not, unlike the
  // six fixed digits of time_us.
  EXPECT_TRUE(std::regex_match(report["start"], std::regex("[0-9]+_(0|[1-9][0-9]{0,5})")))
      << report["start"];
}

TEST_F(PathsProcessTest, PackRefusesSpecsTheLauncherCannotExpand) {
  writeFile(scratch_ / "app/run.sh", reportScript, 0755);
  // Unknown and empty keys, unbalanced braces, last components of "." or "..", and a doubled
  // slash.
  const char* const badSpecs[] = {"{TEMP}/{NOPE}", "{}/x", "a}b", "{TEMP}/x{PID", "{HOME}/.",
                                  "{TEMP}/.", "{HOME}/..", "{CACHE_DIR}/vandolin/{PID}/..", ".",
                                  "{PROGRAM_DIR}/.", "{TEMP}//x"};
  for (const char* spec : badSpecs) {
    SCOPED_TRACE(spec);
    std::string output = scratch_ / "refused";
    ProcessResult result = runProcess({vandolinBinary(), "pack", scratch_ / "app", "-o", output,
                                       "--main", "run.sh", "--quiet", "--extraction-spec", spec});
    EXPECT_EQ(result.exitCode(), 1) << result.describe();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(result.err.rfind("vandolin: ", 0), 0u) << result.describe();
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.describe();
    // Every spec uses the same output path, so a file left by one refusal would also fail the
    // later rounds.
    EXPECT_FALSE(pathExists(output));
  }
}

// link builds whatever it is given, so the launcher's own refusal shows.
TEST_F(PathsProcessTest, LinkedBadSpecAbortsWithItsLine) {
  std::string data = scratch_ / "data";
  writeFile(data, container(zstdFrame(entryStream({{.name = "run", .contents = "#!/bin/sh\n",
                                                    .executable = true}}))));
  // The last spec is 1026 bytes with its braces, and the error line must repeat it in full; the
  // trace label is cut to 20 characters for its sake.
  const std::string specs[] = {"{NOPE}", "a}b", "{" + std::string(1024, 'K') + "}"};
  int index = 0;
  for (const std::string& spec : specs) {
    SCOPED_TRACE(spec.substr(0, 20));
    std::string program = linkProgram(data, scratch_ / ("linked" + std::to_string(index++)),
                                      {"--extraction-spec", spec});
    RunOptions options;
    options.env = {{"XDG_CACHE_HOME", cacheHome()}};
    ProcessResult result = runProcess({program}, options);
    // An abort ends the process by signal, so there is no exit code to compare.
    EXPECT_EQ(result.termSignal(), SIGABRT) << result.describe();
    EXPECT_EQ(result.err, "Error, couldn't runtime expand spec '" + spec + "'.\n");
    EXPECT_FALSE(pathExists(cacheHome()));
  }
}

// A target ending in "." or ".." is a directory that exists without the run;
// clearing it would empty the home, the temporary directory or worse.
TEST_F(PathsProcessTest, LinkedDotSpecIsRefusedAndTouchesNothing) {
  std::string data = scratch_ / "data";
  writeFile(data, container(zstdFrame(entryStream({{.name = "run", .contents = "#!/bin/sh\nexit 0\n",
                                                    .executable = true}}))));
  const std::string world = scratch_ / "world";
  // One file in each directory the specs resolve to: world for {HOME}/.., its home, its tmp, and
  // cache/vandolin, where {PID}/.. leads back to.
  const std::vector<std::string> precious{world + "/keep", world + "/home/keep", world + "/tmp/keep",
                                          world + "/cache/vandolin/keep"};
  for (const std::string& path : precious) writeFile(path, "precious");
  const char* const specs[] = {"{HOME}/.", "{HOME}/..", "{TEMP}/.", "{CACHE_DIR}/vandolin/{PID}/..",
                               ".", "{PROGRAM_DIR}/.", "{HOME}/"};
  int index = 0;
  for (const char* spec : specs) {
    SCOPED_TRACE(spec);
    // Linked into home so that {PROGRAM_DIR}/. names that directory too; the working directory
    // below does the same for a bare ".".
    std::string program = linkProgram(data, world + "/home/linked" + std::to_string(index++),
                                      {"--extraction-spec", spec});
    RunOptions options;
    options.env = {{"HOME", world + "/home"}, {"TMPDIR", world + "/tmp"},
                   {"XDG_CACHE_HOME", world + "/cache"}};
    options.workingDirectory = world + "/home";
    ProcessResult result = runProcess({program}, options);
    // These specs do expand, so the run ends with an ordinary exit code and not the abort that a
    // malformed spec causes.
    EXPECT_EQ(result.exitCode(), 2) << result.describe();
    EXPECT_EQ(result.err.rfind("Error, refusing to extract to '", 0), 0u) << result.describe();
    EXPECT_NE(result.err.find("its last component must be a name of its own"), std::string::npos)
        << result.describe();
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.describe();
    for (const std::string& path : precious) EXPECT_EQ(readFile(path), "precious") << path;
    // The program lies in home itself, so clearing that directory would have removed it along with
    // the keep file.
    EXPECT_TRUE(pathExists(program));
  }
}

}  // namespace
