// The launcher as a whole, around its child: exit statuses, what the program
// receives, termination requests and the shutdown that follows them.
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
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

// The number that follows the first occurrence of label, or -1.
pid_t numberAfter(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atol(text.c_str() + at + label.size()));
}

// Polls condition until it holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, double seconds) {
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Ended: no such process, or one that only waits to be collected.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return true;
  char state = line[line.rfind(')') + 2];
  return state == 'Z' || state == 'X';
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Packs a shell script as the application's main program.
std::string packScript(const ScratchDir& scratch, const std::string& name, const std::string& script) {
  std::string path = scratch / (name + ".script");
  testsupport::writeFile(path, script, 0755);
  return packOne(scratch, path, name);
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

// The program ignores SIGINT and has started a child and an orphan in a
// session of its own: when the grace period ends all three are killed and
// collected before the directory goes.
TEST_F(ChildTest, ProgramIgnoringInterruptIsKilledWithItsDescendantsAfterGracePeriod) {
  std::string launcher = packScript(scratch, "stubborn",
                                    "#!/bin/sh\ntrap '' INT\n"
                                    "sleep 30 >/dev/null 2>&1 &\necho \"child $!\"\n"
                                    "(setsid sleep 30 >/dev/null 2>&1 & echo \"orphan $!\")\n"
                                    "echo ready\nwait\n");
  Process launch({launcher}, options());
  ASSERT_TRUE(launch.waitForOutput("ready\n", 10)) << launch.out();
  pid_t child = numberAfter(launch.out(), "child ");
  pid_t orphan = numberAfter(launch.out(), "orphan ");
  ASSERT_GT(child, 0);
  ASSERT_GT(orphan, 0);
  auto sentAt = Clock::now();
  kill(launch.pid(), SIGTERM);
  ProcessResult result = finishClean(launch);
  EXPECT_EQ(result.exitCode(), 137) << result.describe();
  double seconds = std::chrono::duration<double>(launch.endedAt() - sentAt).count();
  EXPECT_GE(seconds, 4.9);
  EXPECT_LT(seconds, 7.0);
  for (pid_t descendant : {child, orphan}) {
    EXPECT_TRUE(processGone(descendant)) << descendant << " outlived the run";
    kill(descendant, SIGKILL);
  }
}

// A program that ends by itself leaves what it started running; the launcher
// neither kills nor waits for it.
TEST_F(ChildTest, DescendantsOfAProgramThatEndsAreLeftAlone) {
  std::string launcher = packScript(scratch, "starter",
                                    "#!/bin/sh\nsleep 30 >/dev/null 2>&1 </dev/null &\n"
                                    "echo \"child $!\"\nexit 3\n");
  auto startedAt = Clock::now();
  Process launch({launcher}, options());
  ProcessResult result = finishClean(launch);
  EXPECT_EQ(result.exitCode(), 3) << result.describe();
  EXPECT_LT(launch.endedAt() - startedAt, std::chrono::seconds(3));
  pid_t child = numberAfter(result.out, "child ");
  ASSERT_GT(child, 0) << result.out;
  EXPECT_FALSE(processGone(child));
  kill(child, SIGKILL);
}

TEST_F(ChildTest, KilledLauncherTakesItsProgramAlong) {
  std::string launcher = packOne(scratch, SIGNAL_PROBE, "signal_probe");
  Process launch({launcher, "catch"}, options());
  ASSERT_TRUE(launch.waitForOutput("\n", 10)) << launch.out();
  pid_t program = probePid(launch);
  ASSERT_GT(program, 0);
  kill(launch.pid(), SIGKILL);
  bool gone = waitUntil([&] { return processGone(program); }, 1.0);
  EXPECT_TRUE(gone) << "the program outlived its launcher by a second";
  if (!gone) kill(program, SIGKILL);
  EXPECT_EQ(launch.finish().termSignal(), SIGKILL);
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

// A terminal key reaches the program too, and a program that answers it by
// living on (a prompt that cancels its line) is not killed after a grace
// period; a later request from a process still gets one SIGINT.
TEST_F(ChildTest, ProgramThatLivesOnAfterTerminalKeyKeepsRunning) {
  std::string launcher = packOne(scratch, SIGNAL_PROBE, "signal_probe");
  struct Case {
    const char* name;
    int key;
    std::string line;
  } cases[] = {{"Ctrl-C", VINTR, "SIGINT kernel"}, {"Ctrl-\\", VQUIT, "SIGQUIT kernel"}};
  std::vector<std::unique_ptr<Process>> launches;
  for (const Case& c : cases) {
    RunOptions run = options();
    run.terminal = true;
    launches.push_back(std::make_unique<Process>(std::vector<std::string>{launcher, "live"}, run));
    Process& launch = *launches.back();
    ASSERT_TRUE(launch.waitForOutput("\n", 10)) << launch.out();
    termios settings;
    ASSERT_EQ(tcgetattr(launch.terminal(), &settings), 0);
    char key = static_cast<char>(settings.c_cc[c.key]);
    EXPECT_EQ(write(launch.terminal(), &key, 1), 1);
    EXPECT_TRUE(launch.waitForOutput(c.line, 5)) << launch.out();
  }
  // Past the grace period and its kill.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  for (size_t i = 0; i < launches.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Process& launch = *launches[i];
    pid_t program = probePid(launch);
    EXPECT_FALSE(processGone(launch.pid()));
    EXPECT_FALSE(processGone(program));
    kill(launch.pid(), SIGTERM);
    ProcessResult result = finishClean(launch);
    EXPECT_EQ(result.exitCode(), 6) << result.describe();
    // The terminal echoes the key in front of the probe's line.
    EXPECT_EQ(occurrences(result.out, cases[i].line), 1u) << result.out;
    EXPECT_EQ(countLines(result.out, "SIGINT sent\r"), 1) << result.out;
  }
}

// Orphans the program leaves are adopted by the launcher and collected as
// they end, not kept as zombies until the run ends.
TEST_F(ChildTest, AdoptedOrphansAreCollectedAsTheyEnd) {
  std::string launcher = packScript(scratch, "orphans",
                                    "#!/bin/sh\n"
                                    "i=0\n"
                                    "while [ $i -lt 75 ]; do (sleep 0.01 &); sleep 0.04; i=$((i+1)); done\n"
                                    "exit 3\n");
  Process launch({launcher}, options());
  const std::string parentField = "PPid:\t" + std::to_string(launch.pid()) + "\n";
  auto zombiesOfLauncher = [&] {
    int zombies = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process may end while it is read: its file then reads as an error.
      int fd = open((entry.path() / "status").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buffer[4096];
      ssize_t got = read(fd, buffer, sizeof buffer);
      close(fd);
      if (got <= 0) continue;
      std::string text(buffer, static_cast<size_t>(got));
      if (text.find(parentField) != std::string::npos && text.find("State:\tZ") != std::string::npos) ++zombies;
    }
    return zombies;
  };
  auto start = Clock::now();
  int samples = 0;
  int most = 0;
  while (!processGone(launch.pid())) {
    int zombies = zombiesOfLauncher();
    if (Clock::now() - start > std::chrono::seconds(1)) {
      ++samples;
      most = std::max(most, zombies);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ProcessResult result = finishClean(launch);
  EXPECT_EQ(result.exitCode(), 3) << result.describe();
  // Loose enough for a loaded machine, where reaping lags a little; without
  // the reaping every orphan of the run stays (75 by the end).
  EXPECT_GE(samples, 5);
  EXPECT_LE(most, 10);
}

// Each passed signal sent to the launcher reaches a program that handles it
// as often as it was sent (real-time signals queue), and nothing else does:
// the program ends by itself. One the caller ignores stays ignored.
TEST_F(ChildTest, PassedSignalsReachTheProgramAsOftenAsSent) {
  std::string launcher = packOne(scratch, SIGNAL_PROBE, "signal_probe");
  auto realTime = [](int signalNumber) { return "SIGRTMIN+" + std::to_string(signalNumber - SIGRTMIN) + " sent"; };
  struct Case {
    int signalNumber;
    int times;
    std::string line;
    int expected;
    bool callerIgnores;
  } cases[] = {
      {SIGHUP, 1, "SIGHUP sent", 1, false},       {SIGUSR1, 1, "SIGUSR1 sent", 1, false},
      {SIGUSR2, 1, "SIGUSR2 sent", 1, false},     {SIGALRM, 1, "SIGALRM sent", 1, false},
      {SIGVTALRM, 1, "SIGVTALRM sent", 1, false}, {SIGPROF, 1, "SIGPROF sent", 1, false},
      {SIGPIPE, 1, "SIGPIPE sent", 1, false},     {SIGRTMIN, 3, realTime(SIGRTMIN), 3, false},
      {SIGRTMAX, 2, realTime(SIGRTMAX), 2, false}, {SIGHUP, 1, "SIGHUP sent", 0, true},
  };
  // All at once: each program lives 1.5 s.
  std::vector<std::unique_ptr<Process>> launches;
  for (const Case& c : cases) {
    RunOptions run = options();
    run.env["PROBE_CATCH_PASSED"] = "1";
    if (c.callerIgnores) run.ignoredSignals = {c.signalNumber};
    launches.push_back(std::make_unique<Process>(std::vector<std::string>{launcher, "catch", "1500"}, run));
  }
  for (size_t i = 0; i < launches.size(); ++i) {
    ASSERT_TRUE(launches[i]->waitForOutput("\n", 10)) << launches[i]->out();
    for (int sent = 0; sent < cases[i].times; ++sent) kill(launches[i]->pid(), cases[i].signalNumber);
  }
  for (size_t i = 0; i < launches.size(); ++i) {
    SCOPED_TRACE(cases[i].line + (cases[i].callerIgnores ? " (ignored by the caller)" : ""));
    ProcessResult result = finishClean(*launches[i]);
    EXPECT_EQ(result.exitCode(), 5) << result.describe();
    EXPECT_EQ(countLines(result.out, cases[i].line), cases[i].expected) << result.out;
    EXPECT_EQ(result.out.find("SIGINT"), std::string::npos) << result.out;
  }
}

// SIGHUP ends a program that does not handle it, whether it comes while
// the program runs or while it is unpacked (it is passed on at the start).
TEST_F(ChildTest, UnhandledHangupGives129) {
  std::string payload = testsupport::randomBytes(64u << 20, 7);
  std::string launcher = packOne(scratch, SIGNAL_PROBE, "signal_probe", {{"zz-large.bin", payload}}, "1");
  payload = std::string();
  for (bool whileUnpacking : {false, true}) {
    SCOPED_TRACE(whileUnpacking ? "while unpacking" : "while running");
    Process launch({launcher, "catch"}, options());
    if (whileUnpacking) {
      ASSERT_TRUE(testsupport::waitForPath(extractionDirFor(launch.pid()), 10));
    } else {
      ASSERT_TRUE(launch.waitForOutput("\n", 20)) << launch.out();
    }
    kill(launch.pid(), SIGHUP);
    ProcessResult result = finishClean(launch);
    EXPECT_EQ(result.exitCode(), 129) << result.describe();
  }
}

// The hang-up of a terminal: the kernel tells only the session's leader,
// and when that leader ends, the foreground group. Either way the program
// sees it once: passed on by a launcher that leads, not by one that does not.
// A wrongly passed second one can merge with the first in the program, so
// this catches it only mostly; SignalHandler.CountsPassedSignalsMeantForTheProgram
// catches it always.
TEST_F(ChildTest, TerminalHangupReachesTheProgramOnce) {
  std::string launcher = packOne(scratch, SIGNAL_PROBE, "signal_probe");
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string line;
  } cases[] = {
      {"launcher leads the session", {launcher, "catch"}, "SIGHUP sent"},
      {"a shell leads and dies of it", {"sh", "-c", "\"$0\" catch; echo after", launcher}, "SIGHUP kernel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log = scratch / "hangup.log";
    fs::remove(log);
    RunOptions run = options();
    run.terminal = true;
    run.env["PROBE_CATCH_PASSED"] = "1";
    run.env["PROBE_OUTPUT"] = log;
    auto logged = [&] { return testsupport::pathExists(log) ? testsupport::readFile(log) : std::string(); };
    Process launch(c.command, run);
    ASSERT_TRUE(waitUntil([&] { return logged().find('\n') != std::string::npos; }, 10));
    pid_t program = numberAfter(logged(), "ready ");
    launch.hangUp();
    EXPECT_TRUE(waitUntil([&] { return logged().find("SIGHUP") != std::string::npos; }, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a second one
    std::string lines = logged();
    EXPECT_EQ(countLines(lines, c.line), 1) << lines;
    EXPECT_EQ(countLines(lines, "SIGHUP sent") + countLines(lines, "SIGHUP kernel"), 1) << lines;
    kill(program, SIGKILL);
    launch.finish();
    // The launcher may be an orphan now; its directory and mark still go.
    EXPECT_TRUE(waitUntil([&] { return fs::is_empty(cache() + "/vandolin"); }, 5));
  }
}

// The terminal's SIGINT or SIGQUIT ends the program by that signal; the
// launcher then ends by it too, as a shell would, without a core of its own.
TEST_F(ChildTest, TerminalKeyEndsTheLauncherByTheSameSignal) {
  std::string launcher = packScript(scratch, "sleeper", "#!/bin/sh\necho ready\nexec sleep 30\n");
  struct Case {
    const char* name;
    int key;
    int signalNumber;
  } cases[] = {{"SIGINT", VINTR, SIGINT}, {"SIGQUIT", VQUIT, SIGQUIT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions run = options();
    run.terminal = true;
    run.coreDumps = true;
    run.workingDirectory = scratch / (std::string("keys-") + c.name);
    fs::create_directories(run.workingDirectory);
    Process launch({launcher}, run);
    ASSERT_TRUE(launch.waitForOutput("ready", 10)) << launch.out();
    termios settings;
    ASSERT_EQ(tcgetattr(launch.terminal(), &settings), 0);
    char key = static_cast<char>(settings.c_cc[c.key]);
    EXPECT_EQ(write(launch.terminal(), &key, 1), 1);
    ProcessResult result = finishClean(launch);
    EXPECT_EQ(result.termSignal(), c.signalNumber) << result.describe();
    EXPECT_FALSE(WCOREDUMP(result.waitStatus)) << result.describe();
  }
}

// Ctrl-C in a loop of bash: bash stops the loop only when its child ended by
// SIGINT. (dash stops on its own, so it could not tell.)
TEST_F(ChildTest, InterruptKeyStopsTheCallersLoop) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  std::string launcher = packOne(scratch, SIGNAL_PROBE, "signal_probe");
  RunOptions run = options();
  run.terminal = true;
  Process loop({"/bin/bash", "-c", "for i in 1 2 3; do \"$0\" default 2000; done", launcher}, run);
  ASSERT_TRUE(loop.waitForOutput("ready ", 10)) << loop.out();
  ASSERT_TRUE(loop.waitForOutput("\n", 10)) << loop.out();
  const char interrupt = '\x03';
  EXPECT_EQ(write(loop.terminal(), &interrupt, 1), 1);
  ProcessResult result = loop.finish();
  size_t starts = 0;
  for (size_t at = result.out.find("ready "); at != std::string::npos; at = result.out.find("ready ", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u) << result.out;
  EXPECT_EQ(result.termSignal(), SIGINT) << result.describe();
  EXPECT_TRUE(fs::is_empty(cache() + "/vandolin"));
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

// The fixed line, then one that names the program's path and the cause.
TEST_F(ChildTest, ExecFailureIsReportedWithItsCause) {
  using testsupport::RawEntry;
  // A real program whose interpreter is renamed to one that does not exist.
  std::string elf = testsupport::readFile(STATUS_PROBE);
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  size_t at = elf.find(loader);
  ASSERT_NE(at, std::string::npos) << "the probe names no loader";
  std::string elfWithPlainLoader = elf;
  elf.replace(at, loader.size(), "/lib64/ld-missing-x86-64.so");
  // A shell and a loader nobody may execute, for a "#!" line and an ELF
  // header to name; the loader by a path relative to the run's working
  // directory, which is where the kernel looks.
  const std::string plainShell = scratch / "plain-shell";
  fs::copy_file("/bin/sh", plainShell);
  fs::permissions(plainShell, fs::perms(0644));
  fs::copy_file(loader, scratch / "plain-ld");
  fs::permissions(scratch / "plain-ld", fs::perms(0644));
  elfWithPlainLoader.replace(at, loader.size(), std::string("plain-ld").append(loader.size() - 8, '\0'));
  struct Case {
    const char* name;
    std::string entries;
    std::string fixedLine;
    std::string cause;  // with P for the program's path
  } cases[] = {
      {"program not executable",
       testsupport::entryStream({RawEntry{"program", "#!/bin/sh\nexit 0\n", false, false, 0}}),
       "Error, couldn't launch child (exec): Permission denied\n",
       "Error, 'P' may not be run: it is not executable, or its file system forbids programs.\n"},
      {"interpreter not executable",
       testsupport::entryStream({RawEntry{"program", "#!" + plainShell + "\nexit 0\n", true, false, 0}}),
       "Error, couldn't launch child (exec): Permission denied\n",
       "Error, 'P' names the interpreter '" + plainShell +
           "' in its '#!' line, which may not be run: it is not executable, or its file system forbids programs.\n"},
      {"missing interpreter in the #! line",
       testsupport::entryStream({RawEntry{"program", "#!/nonexistent/python3 -u\nprint(1)\n", true, false, 0}}),
       "Error, couldn't launch child (exec): No such file or directory\n",
       "Error, 'P' names the interpreter '/nonexistent/python3' in its '#!' line, which does not exist.\n"},
      {"program interpreter not executable",
       testsupport::entryStream({RawEntry{"program", elfWithPlainLoader, true, false, 0}}),
       "Error, couldn't launch child (exec): Permission denied\n",
       "Error, 'P' needs the program interpreter 'plain-ld', which may not be run: it is not executable, or its file "
       "system forbids programs.\n"},
      {"missing program interpreter", testsupport::entryStream({RawEntry{"program", elf, true, false, 0}}),
       "Error, couldn't launch child (exec): No such file or directory\n",
       "Error, 'P' needs the program interpreter '/lib64/ld-missing-x86-64.so', which does not exist.\n"},
      {"no #! line", testsupport::entryStream({RawEntry{"program", "echo hello\n", true, false, 0}}),
       "Error, couldn't launch child (exec): Exec format error\n",
       "Error, 'P' has no '#!' line and is no program for this machine.\n"},
      {"end marker only", testsupport::entryStream({}),
       "Error, couldn't launch child (exec): No such file or directory\n",
       "Error, the packed application holds no main program.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string containerPath = scratch / (std::string(c.name) + ".container");
    testsupport::writeFile(containerPath, testsupport::container(testsupport::zstdFrame(c.entries)));
    std::string launcher = testsupport::linkProgram(containerPath, scratch / (std::string(c.name) + ".run"));
    RunOptions run = options();
    run.workingDirectory = scratch.path();
    Process launch({launcher}, run);
    ProcessResult result = finishClean(launch);
    EXPECT_EQ(result.exitCode(), 2) << result.describe();
    std::string cause = c.cause;
    if (size_t p = cause.find("'P'"); p != std::string::npos) {
      cause.replace(p + 1, 1, extractionDirFor(launch.pid()) + "/program");
    }
    EXPECT_EQ(result.err, c.fixedLine + cause);
    EXPECT_EQ(result.out, "");
  }
}

// A file held open for writing keeps the kernel from running it (ETXTBSY,
// through every retry): the line names that file, the program's own or its
// interpreter, never the interpreter as unable to run the program. Where the
// file lies deeper, past what the line could name, the run says no more than
// the error.
TEST_F(ChildTest, ABusyFileIsNamedAsTheCause) {
  const std::string shell = scratch / "shell";
  fs::copy_file("/bin/sh", shell);
  fs::permissions(shell, fs::perms(0755));
  // An interpreter that is a script itself: the shell lies a level deeper.
  const std::string wrapper = scratch / "wrapper";
  testsupport::writeFile(wrapper, "#!" + shell + "\nexec " + shell + " \"$@\"\n", 0755);
  const std::string app = scratch / "app-busy";
  testsupport::writeFile(app + "/run", "#!" + wrapper + "\necho \"$VANDOLIN_APPDIR\"\n", 0755);
  // A kept tree, so that its program can be held before the run.
  const std::string launcher = testsupport::packProgram(app, scratch / "busy", {"--reuse", "--main", "run"});
  ProcessResult first = testsupport::runProcess({launcher}, options());
  ASSERT_EQ(first.exitCode(), 0) << first.describe();
  const std::string program = first.out.substr(0, first.out.find('\n')) + "/run";
  ASSERT_TRUE(testsupport::pathExists(program)) << first.out;
  const std::string busy = "cannot run while another process has it open for writing.\n";
  struct Case {
    const char* name;
    std::string held;
    std::string cause;
  } cases[] = {
      {"the program", program, "Error, '" + program + "' " + busy},
      {"its interpreter", wrapper,
       "Error, '" + program + "' names the interpreter '" + wrapper + "' in its '#!' line, which " + busy},
      {"its interpreter's interpreter", shell, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int writer = open(c.held.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ProcessResult result = testsupport::runProcess({launcher}, options());
    close(writer);
    EXPECT_EQ(result.exitCode(), 2) << result.describe();
    EXPECT_EQ(result.err, "Error, couldn't launch child (exec): Text file busy\n" + c.cause);
  }
  ProcessResult after = testsupport::runProcess({launcher}, options());
  EXPECT_EQ(after.exitCode(), 0) << "with no writer left the same tree runs: " << after.describe();
}

}  // namespace
