// The launcher as a whole, around its child: exit statuses, what the program
// receives, termination requests and the shutdown that follows them.
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::countLines;
using testsupport::Process;
using testsupport::ProcessResult;
using testsupport::RunOptions;
using testsupport::ScratchDir;
using Clock = std::chrono::steady_clock;

// Packs program (with optional extra files) as the application's main program.
std::string packOne(const ScratchDir& scratch, const std::string& program, const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& extraFiles = {},
                    const std::string& level = "19") {
  std::string appDir = scratch / ("app-" + name);
  fs::create_directories(appDir);
  fs::copy_file(program, appDir + "/" + name, fs::copy_options::overwrite_existing);
  fs::permissions(appDir + "/" + name, fs::perms(0755));
  for (const auto& [file, contents] : extraFiles) testsupport::writeFile(appDir + "/" + file, contents);
  return testsupport::packProgram(appDir, scratch / name, {"--main", name, "--level", level});
}

// The pid from the signal probe's "ready <pid>" line, or -1.
pid_t probePid(const Process& launch) {
  size_t at = launch.out().find("ready ");
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atol(launch.out().c_str() + at + 6));
}

class ChildTest : public ::testing::Test {
 protected:
  std::string cache() const { return scratch / "cache"; }
  std::string extractionDirFor(pid_t launcherPid) const {
    return cache() + "/vandolin/" + std::to_string(launcherPid);
  }
  RunOptions options(double timeoutSeconds = 40) const {
    RunOptions run;
    run.env = {{"XDG_CACHE_HOME", cache()}};
    run.timeoutSeconds = timeoutSeconds;
    return run;
  }
  // Runs to the end (finish fails the test on a timeout) and checks that the
  // run left no extraction directory.
  ProcessResult finishClean(Process& launch) {
    ProcessResult result = launch.finish();
    EXPECT_FALSE(testsupport::pathExists(extractionDirFor(launch.pid())))
        << "extraction directory left behind";
    return result;
  }

  ScratchDir scratch;
};

TEST_F(ChildTest, ExitStatusesPassThrough) {
  std::string statusProbe = packOne(scratch, STATUS_PROBE, "status_probe");
  std::string segfault = packOne(scratch, SEGFAULT_PROGRAM, "segfault");
  struct Case {
    std::string launcher;
    std::string argument;
    int expected;
  } cases[] = {
      {statusProbe, "0", 0},
      {statusProbe, "1", 1},
      {statusProbe, "255", 255},
      {segfault, "", 128 + SIGSEGV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launcher + " " + c.argument);
    Process launch({c.launcher, c.argument}, options());
    ProcessResult result = finishClean(launch);
    EXPECT_EQ(result.exitCode(), c.expected) << result.describe();
  }
}

// A dumped core sets a bit of its own in the wait status; the status must
// still be 128 plus the signal. Only where the core lands as a plain file in
// the working directory, which is then the scratch directory.
TEST_F(ChildTest, ProgramsThatDumpCoreGive128PlusTheSignal) {
  std::ifstream patternFile("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(patternFile, pattern);
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos ||
      pattern.find('%') != std::string::npos) {
    GTEST_SKIP() << "core_pattern '" << pattern << "' does not write a plain file in the working directory";
  }
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < (1u << 20)) GTEST_SKIP() << "core size limited";

  std::string launcher = packOne(scratch, SEGFAULT_PROGRAM, "segfault");
  struct Case {
    const char* name;
    std::string argument;  // the signal to raise; none: a real fault
    int expected;
  } cases[] = {
      {"SIGSEGV", "", 139},
      {"SIGQUIT", std::to_string(SIGQUIT), 131},
      {"SIGABRT", std::to_string(SIGABRT), 134},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string workingDirectory = scratch / (std::string("cores-") + c.name);
    fs::create_directories(workingDirectory);
    RunOptions run = options();
    run.coreDumps = true;
    run.workingDirectory = workingDirectory;
    std::vector<std::string> command = {launcher};
    if (!c.argument.empty()) command.push_back(c.argument);
    Process launch(command, run);
    ProcessResult result = finishClean(launch);
    EXPECT_EQ(result.exitCode(), c.expected) << result.describe();
    std::vector<std::string> cores;
    for (const auto& entry : fs::directory_iterator(workingDirectory)) cores.push_back(entry.path().filename());
    ASSERT_EQ(cores.size(), 1u) << "no core was dumped, so the case was not tried";
    EXPECT_TRUE(cores[0].starts_with(pattern)) << cores[0];
  }
}

TEST_F(ChildTest, ProgramKilledFromOutsideGives137) {
  std::string launcher = packOne(scratch, SIGNAL_PROBE, "signal_probe");
  Process launch({launcher, "catch"}, options());
  ASSERT_TRUE(launch.waitForOutput("\n", 10)) << launch.out();
  ASSERT_GT(probePid(launch), 0);
  kill(probePid(launch), SIGKILL);
  ProcessResult result = finishClean(launch);
  EXPECT_EQ(result.exitCode(), 137) << result.describe();
}

TEST_F(ChildTest, ProgramGetsArgumentsAndEnvironment) {
  std::string binDir = scratch / "bin";
  fs::create_directories(binDir);
  std::string launcher = packOne(scratch, ARGS_PROBE, "args_probe");
  fs::rename(launcher, binDir + "/app");
  fs::create_symlink(binDir + "/app", scratch / "link-to-app");
  std::string realLauncher = fs::canonical(binDir + "/app");

  struct Case {
    std::string executable;  // as started
    std::string argv0;
  } cases[] = {
      {scratch / "link-to-app", scratch / "link-to-app"},
      {binDir + "/app", "./app"},  // a relative argument zero, as a shell passes it
      {binDir + "/app", "whatever name"},
  };
  const std::vector<std::string> args = {"", "two words", " ", "-x", "tab\there", "\xc3\xa9t\xc3\xa9"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable + " as " + c.argv0);
    std::vector<std::string> argv{c.argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions run = options();
    run.argv = argv;
    // The caller's values never reach the program.
    run.env["TAVRIN_ONEFILE_START"] = "1";
    run.env["TAVRIN_ONEFILE_TIME_US"] = "2";
    run.env["TAVRIN_ONEFILE_RANDOM"] = "3";
    run.env["TAVRIN_ONEFILE_PARENT"] = "4";
    Process launch({c.executable}, run);
    ProcessResult result = finishClean(launch);
    ASSERT_EQ(result.exitCode(), 0) << result.describe();

    std::string expected = "argc=7\narg[0]=<" + realLauncher + ">\n";
    for (size_t i = 0; i < args.size(); ++i) {
      expected += "arg[" + std::to_string(i + 1) + "]=<" + args[i] + ">\n";
    }
    std::string pid = std::to_string(launch.pid());
    expected += "ppid=" + pid + "\n";
    expected += "TAVRIN_ONEFILE_PARENT=<" + pid + ">\n";
    expected += "TAVRIN_ONEFILE_START unset\nTAVRIN_ONEFILE_TIME_US unset\nTAVRIN_ONEFILE_RANDOM unset\n";
    expected += "TAVRIN_ONEFILE_DIRECTORY=<" + fs::path(realLauncher).parent_path().string() + ">\n";
    expected += "TAVRIN_ORIGINAL_ARGV0=<" + c.argv0 + ">\n";
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(ChildTest, EmptyArgumentVectorStillGivesTheProgramItsPath) {
  std::string launcher = packOne(scratch, ARGS_PROBE, "args_probe");
  RunOptions run = options();
  run.argv = std::vector<std::string>{};
  Process launch({launcher}, run);
  ProcessResult result = finishClean(launch);
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  // Kernels since 5.18 turn an empty vector into {""}; either way the program
  // gets exactly one argument, the launcher's path.
  EXPECT_NE(result.out.find("argc=1\narg[0]=<" + fs::canonical(launcher).string() + ">\n"),
            std::string::npos)
      << result.out;
}

// A request sent with kill while the program runs: exactly one SIGINT reaches
// the program, whatever was sent and however often.
TEST_F(ChildTest, TerminationRequestsBecomeOneInterrupt) {
  std::string launcher = packOne(scratch, SIGNAL_PROBE, "signal_probe");
  struct Case {
    const char* name;
    std::vector<int> sent;
    const char* mode;
    int expected;
  } cases[] = {
      {"SIGTERM, ends on SIGINT", {SIGTERM}, "default", 130},
      {"SIGINT, ends on SIGINT", {SIGINT}, "default", 130},
      {"SIGQUIT, ends on SIGINT", {SIGQUIT}, "default", 130},
      {"SIGTERM, catches SIGINT", {SIGTERM}, "catch", 7},
      {"burst", {SIGTERM, SIGINT, SIGQUIT, SIGTERM, SIGINT, SIGQUIT, SIGTERM}, "catch", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process launch({launcher, c.mode}, options());
    ASSERT_TRUE(launch.waitForOutput("\n", 10)) << launch.out();
    auto sentAt = Clock::now();
    for (int signalNumber : c.sent) kill(launch.pid(), signalNumber);
    ProcessResult result = finishClean(launch);
    EXPECT_EQ(result.exitCode(), c.expected) << result.describe();
    EXPECT_EQ(result.out, "ready " + std::to_string(probePid(launch)) + "\nSIGINT sent\n");
    // The program ended by itself: no grace period ran out.
    EXPECT_LT(launch.endedAt() - sentAt, std::chrono::seconds(3));
  }
}

TEST_F(ChildTest, ProgramIgnoringInterruptIsKilledAfterGracePeriod) {
  std::string launcher = packOne(scratch, SIGNAL_PROBE, "signal_probe");
  Process launch({launcher, "ignore"}, options());
  ASSERT_TRUE(launch.waitForOutput("\n", 10)) << launch.out();
  auto sentAt = Clock::now();
  kill(launch.pid(), SIGTERM);
  ProcessResult result = finishClean(launch);
  EXPECT_EQ(result.exitCode(), 137) << result.describe();
  double seconds = std::chrono::duration<double>(launch.endedAt() - sentAt).count();
  EXPECT_GE(seconds, 4.9);
  EXPECT_LT(seconds, 7.0);
}

// kill to the whole group: the program gets the signal itself and the
// launcher still passes one SIGINT on.
TEST_F(ChildTest, SignalToProcessGroupIsStillForwarded) {
  std::string launcher = packOne(scratch, SIGNAL_PROBE, "signal_probe");
  RunOptions run = options();
  run.ownProcessGroup = true;
  Process launch({launcher, "catch"}, run);
  ASSERT_TRUE(launch.waitForOutput("\n", 10)) << launch.out();
  kill(-launch.pid(), SIGTERM);
  ProcessResult result = finishClean(launch);
  EXPECT_EQ(result.exitCode(), 7) << result.describe();
  EXPECT_EQ(countLines(result.out, "SIGTERM sent"), 1) << result.out;
  EXPECT_EQ(countLines(result.out, "SIGINT sent"), 1) << result.out;
}

// The program signals the launcher the moment it starts, while the launcher
// is between fork and its wait or just entering it: the request must still
// end the wait. A lost request leaves the program waiting forever.
TEST_F(ChildTest, RequestAsTheWaitBeginsIsServed) {
  std::string launcher = packOne(scratch, SIGNAL_PROBE, "signal_probe");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    RunOptions run = options(10);
    run.env["PROBE_SIGNAL_PARENT"] = "1";
    Process launch({launcher, "catch"}, run);
    ProcessResult result = finishClean(launch);
    EXPECT_EQ(result.exitCode(), 7) << result.describe();
    EXPECT_EQ(countLines(result.out, "SIGINT sent"), 1) << result.out;
  }
}

// The interrupt key on a terminal: the kernel signals the whole foreground
// group, so the program gets its own SIGINT and the launcher sends none.
TEST_F(ChildTest, TerminalInterruptKeyIsNotForwarded) {
  std::string launcher = packOne(scratch, SIGNAL_PROBE, "signal_probe");
  RunOptions run = options();
  run.terminal = true;
  Process launch({launcher, "catch"}, run);
  ASSERT_TRUE(launch.waitForOutput("\n", 10)) << launch.out();
  termios settings;
  ASSERT_EQ(tcgetattr(launch.terminal(), &settings), 0);
  char interrupt = static_cast<char>(settings.c_cc[VINTR]);
  EXPECT_EQ(write(launch.terminal(), &interrupt, 1), 1);
  ProcessResult result = finishClean(launch);
  EXPECT_EQ(result.exitCode(), 7) << result.describe();
  EXPECT_NE(result.out.find("SIGINT kernel"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("SIGINT sent"), std::string::npos) << result.out;
}

// Caught in the act: the extraction directory exists and a large file is
// being written when SIGTERM arrives.
TEST_F(ChildTest, RequestDuringExtractionRemovesDirectoryWithoutRunning) {
  std::string payload = testsupport::randomBytes(96u << 20, 5);
  std::string launcher = packOne(scratch, SIGNAL_PROBE, "signal_probe", {{"zz-large.bin", payload}}, "1");
  payload = std::string();

  Process launch({launcher, "default", "1"}, options());
  ASSERT_TRUE(testsupport::waitForPath(extractionDirFor(launch.pid()), 10));
  kill(launch.pid(), SIGTERM);
  ProcessResult result = finishClean(launch);
  EXPECT_EQ(result.exitCode(), 2) << result.describe();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

std::string signalSetText(std::initializer_list<int> signals) {
  unsigned long long bits = 0;
  for (int signalNumber : signals) bits |= 1ull << (signalNumber - 1);
  char text[32];
  std::snprintf(text, sizeof text, "%016llx", bits);
  return text;
}

// The program starts with the caller's mask and dispositions, default actions
// for the three termination signals, and SIGCHLD as the caller left it, while
// the launcher still reports the program's status when SIGCHLD was ignored.
TEST_F(ChildTest, ProgramInheritsCallersSignalState) {
  std::string launcher = packOne(scratch, STATUS_PROBE, "status_probe");
  for (bool ignoreChild : {false, true}) {
    SCOPED_TRACE(ignoreChild ? "SIGCHLD ignored" : "SIGCHLD default");
    std::vector<int> ignored = {SIGHUP, SIGUSR2, SIGINT, SIGQUIT};
    if (ignoreChild) ignored.push_back(SIGCHLD);

    // The probe itself, started the same way, reports what it was given.
    RunOptions run = options();
    run.ignoredSignals = ignored;
    run.blockedSignals = {SIGUSR1};
    ProcessResult directResult = testsupport::runProcess({STATUS_PROBE, "3"}, run);
    std::string directIgnored = ignoreChild ? signalSetText({SIGHUP, SIGUSR2, SIGINT, SIGQUIT, SIGCHLD})
                                            : signalSetText({SIGHUP, SIGUSR2, SIGINT, SIGQUIT});
    EXPECT_EQ(directResult.out, "SigBlk:\t" + signalSetText({SIGUSR1}) + "\nSigIgn:\t" + directIgnored +
                                    "\nSigCgt:\t" + signalSetText({}) + "\n");

    Process launch({launcher, "3"}, run);
    ProcessResult result = finishClean(launch);
    EXPECT_EQ(result.exitCode(), 3) << result.describe();
    std::string launchedIgnored = ignoreChild ? signalSetText({SIGHUP, SIGUSR2, SIGCHLD})
                                              : signalSetText({SIGHUP, SIGUSR2});
    EXPECT_EQ(result.out, "SigBlk:\t" + signalSetText({SIGUSR1}) + "\nSigIgn:\t" + launchedIgnored +
                              "\nSigCgt:\t" + signalSetText({}) + "\n");
  }
}

TEST_F(ChildTest, ExecFailureIsReported) {
  using testsupport::RawEntry;
  struct Case {
    const char* name;
    std::string entries;
    std::string message;
  } cases[] = {
      {"program not executable",
       testsupport::entryStream({RawEntry{"program", "#!/bin/sh\nexit 0\n", false, false, 0}}),
       "Error, couldn't launch child (exec): Permission denied\n"},
      {"end marker only", testsupport::entryStream({}),
       "Error, couldn't launch child (exec): No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string containerPath = scratch / (std::string(c.name) + ".container");
    testsupport::writeFile(containerPath, testsupport::container(testsupport::zstdFrame(c.entries)));
    std::string launcher = testsupport::linkProgram(containerPath, scratch / (std::string(c.name) + ".run"));
    Process launch({launcher}, options());
    ProcessResult result = finishClean(launch);
    EXPECT_EQ(result.exitCode(), 2) << result.describe();
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
