// Programs for aarch64 made by this (x86-64) packer: which stub a tree
// gets, what it refuses, and the aarch64 launcher itself run under qemu
// (exit status, signals, removal, frames on several threads, a portable
// program in an empty root). The test programs are cross built with
// aarch64-linux-gnu-gcc as the tests start.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

using testsupport::isRefusal;
using testsupport::packProgram;
using testsupport::Process;
using testsupport::ProcessResult;
using testsupport::readFile;
using testsupport::runProcess;
using testsupport::runVandolin;
using testsupport::ScratchDir;
using testsupport::tryProgram;
using testsupport::writeFile;
using testsupport::withEnv;

namespace fs = std::filesystem;

const std::string crossCompiler = "aarch64-linux-gnu-gcc";

// The stub is looked up relative to the packer binary under test: for /b/vandolin it is
// /b/lib/vandolin/stub-aarch64.
std::string aarch64Stub() {
  return (fs::path(testsupport::vandolinBinary()).parent_path() / "lib/vandolin/stub-aarch64").string();
}

// The text has to begin with "enabled"; an entry that is registered but switched off counts as
// false. The error_code overload keeps an unreadable path from throwing.
bool enabled(const std::string& entry) {
  std::error_code error;
  return fs::exists(entry, error) && readFile(entry).find("enabled") == 0;
}

// Whether this machine runs aarch64 programs (qemu-user through binfmt_misc);
// registers the emulator when it may. Empty: yes; otherwise why not.
std::string whyAarch64CannotRun() {
  // The static initializer runs once per process, so the mount and the registration are tried at
  // most once and later tests get the same answer, a failure included.
  static const std::string reason = [] {
    const std::string entry = "/proc/sys/fs/binfmt_misc/qemu-aarch64";
    if (enabled(entry)) return std::string();
    if (geteuid() == 0) {
      if (!fs::exists("/proc/sys/fs/binfmt_misc/register")) {
        // The result is not looked at, nor are those of the commands below: whether the entry ends
        // up enabled decides.
        mount("binfmt_misc", "/proc/sys/fs/binfmt_misc", "binfmt_misc", 0, nullptr);
      }
      runProcess({"update-binfmts", "--enable", "qemu-aarch64"});
      // Registered but switched off: on again.
      if (!enabled(entry) && fs::exists(entry)) runProcess({"sh", "-c", "echo 1 > " + entry});
      if (enabled(entry)) return std::string();
    }
    return std::string("aarch64 programs cannot run here: no qemu-aarch64 registered in binfmt_misc (as root: "
                       "mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc; update-binfmts --enable "
                       "qemu-aarch64; packages qemu-user-static binfmt-support)");
  }();
  return reason;
}

// A C source cross built for aarch64 (with the extra arguments); false
// when the compiler fails.
testing::AssertionResult crossBuild(const std::string& output, const std::vector<std::string>& sources,
                                    const std::vector<std::string>& extra = {}) {
  std::vector<std::string> command{crossCompiler, "-O1", "-o", output};
  // Sources go before the extra arguments because the linker resolves from left to right: a "-lz"
  // has to follow the code that uses it.
  command.insert(command.end(), sources.begin(), sources.end());
  command.insert(command.end(), extra.begin(), extra.end());
  ProcessResult built = runProcess(command);
  if (built.exitCode() != 0) return testing::AssertionFailure() << built.describe();
  return testing::AssertionSuccess();
}

// Skips the test, saying why, where aarch64 programs cannot run.
#define NEED_EMULATION()                                  \
  do {                                                    \
    std::string why = whyAarch64CannotRun();              \
    if (!why.empty()) GTEST_SKIP() << why;                \
  } while (false)

std::string programSource(const std::string& name) { return std::string(TEST_SOURCE_DIR) + "/programs/" + name; }

// Gives each test its own scratch directory and points XDG_CACHE_HOME into it, so launchers
// started by the test extract there and leftovers() sees this test's runs alone. Tests that merely
// build, pack or list need just the stub and the cross compiler; those that start an aarch64
// program also begin with NEED_EMULATION().
class Aarch64 : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. TearDown still runs, and unsetting a
    // variable that was not set does no harm.
    if (!fs::exists(aarch64Stub())) GTEST_SKIP() << "no aarch64 stub in this build (no cross toolchain)";
    if (runProcess({"sh", "-c", "command -v " + crossCompiler}).exitCode() != 0) {
      GTEST_SKIP() << crossCompiler << " is not installed";
    }
    setenv("XDG_CACHE_HOME", (s_ / "cache").c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_CACHE_HOME"); }

  // The cache's runs' directories left behind (not their marks).
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    // With the error code a cache directory that does not exist yields an empty list instead of an
    // exception, so "no leftovers" also holds when no run has made the cache.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(s_ / "cache/vandolin", error)) {
      std::string name = entry.path().filename().string();
      if (!name.starts_with(".")) names.push_back(name);
    }
    return names;
  }

  ScratchDir s_;
};

// Follows the choice of stub through pack with an ELF main program, pack with a script, and link.
// The results are only listed, not started, so no emulator is needed.
TEST_F(Aarch64, StubChosenByTheMainProgramsMachine) {
  fs::create_directories(s_ / "tree");
  ASSERT_TRUE(crossBuild(s_ / "tree/status", {programSource("status_probe.c")}, {"-static"}));
  packProgram(s_ / "tree", s_ / "arm.run", {"--quiet"});
  // Bytes 18 and 19 of an ELF file are e_machine, little-endian here: b7 00 is 183, EM_AARCH64.
  // The length 2 is given because the zero byte would otherwise end the string.
  EXPECT_EQ(readFile(s_ / "arm.run").substr(18, 2), std::string("\xb7\x00", 2)) << "e_machine is not EM_AARCH64";
  EXPECT_NE(runVandolin({"list", s_ / "arm.run"}).out.find("machine:          aarch64\n"), std::string::npos);
  EXPECT_NE(runVandolin({"list", "--json", s_ / "arm.run"}).out.find("\"machine\": \"aarch64\""), std::string::npos);

  // A script's tree takes --arch, else the packing machine's.
  fs::create_directories(s_ / "script");
  writeFile(s_ / "script/run", "#!/bin/sh\necho \"script on $(uname -m): $*\"\nexit 3\n", 0755);
  packProgram(s_ / "script", s_ / "script-arm.run", {"--quiet", "--arch", "aarch64"});
  // Without --arch the script gives no hint of a machine, so the x86_64 expected below is that of
  // the machine the packer runs on.
  packProgram(s_ / "script", s_ / "script-host.run", {"--quiet"});
  EXPECT_NE(runVandolin({"list", s_ / "script-arm.run"}).out.find("machine:          aarch64\n"), std::string::npos);
  EXPECT_NE(runVandolin({"list", s_ / "script-host.run"}).out.find("machine:          x86_64\n"), std::string::npos);

  // link takes the stub --arch names.
  writeFile(s_ / "data.zqv", testsupport::container(testsupport::zstdFrame(
                                 testsupport::entryStream({{"run", "#!/bin/sh\n", true}}))));
  testsupport::linkProgram(s_ / "data.zqv", s_ / "linked.run", {"--arch", "aarch64"});
  EXPECT_NE(runVandolin({"list", s_ / "linked.run"}).out.find("machine:          aarch64\n"), std::string::npos);
}

// The same tree is changed step by step, and each removal clears the cause of the refusal before,
// so that the next outcome has one reason only.
TEST_F(Aarch64, TreesOfAnotherMachineAreRefused) {
  fs::create_directories(s_ / "tree/lib");
  ASSERT_TRUE(crossBuild(s_ / "tree/status", {programSource("status_probe.c")}, {"-static"}));
  // An x86-64 library beside an aarch64 main program.
  fs::copy_file(testsupport::vandolinBinary(), s_ / "tree/lib/tool");
  ProcessResult mixed = runProcess({testsupport::vandolinBinary(), "pack", s_ / "tree", "-o", s_ / "out",
                                    "--main", "status"});
  EXPECT_TRUE(isRefusal(mixed, s_ / "out"));
  EXPECT_NE(mixed.err.find("lib/tool: an ELF file for x86_64 in a tree for aarch64"), std::string::npos)
      << mixed.err;
  fs::remove(s_ / "tree/lib/tool");

  // --arch against the main program's own machine.
  ProcessResult against = runProcess({testsupport::vandolinBinary(), "pack", s_ / "tree", "-o", s_ / "out",
                                      "--arch", "x86_64"});
  EXPECT_TRUE(isRefusal(against, s_ / "out"));
  EXPECT_NE(against.err.find("status: the main program is for aarch64, not for x86_64 as --arch says"),
            std::string::npos)
      << against.err;

  // An object file of another machine that nothing runs: a warning, which
  // --strict makes fatal.
  ASSERT_TRUE(crossBuild(s_ / "tree/data.o", {programSource("status_probe.c")}, {"-c"}));
  // Here data.o matches the tree's machine and the pack succeeds. It becomes the foreign file
  // below, when a script replaces status and the tree falls back to x86_64.
  ProcessResult script = runProcess({testsupport::vandolinBinary(), "pack", s_ / "tree", "-o", s_ / "out.run",
                                     "--main", "status", "--arch", "aarch64", "--quiet"});
  EXPECT_EQ(script.exitCode(), 0) << script.describe();
  fs::remove(s_ / "tree/status");
  writeFile(s_ / "tree/run", "#!/bin/sh\n", 0755);
  // The directory is empty since lib/tool went. Left in place it would draw a warning of its own
  // from scanTree, and data.o would not be the only cause under --strict.
  fs::remove(s_ / "tree/lib");
  ProcessResult host = runProcess({testsupport::vandolinBinary(), "pack", s_ / "tree", "-o", s_ / "host.run",
                                   "--strict"});
  EXPECT_EQ(host.exitCode(), 1) << host.describe();
  // A pack stopped by --strict must leave no output file behind.
  EXPECT_FALSE(fs::exists(s_ / "host.run"));
  EXPECT_NE(host.err.find("warning: data.o: an ELF file for aarch64 in a tree for x86_64"), std::string::npos)
      << host.err;
}

// The proof lies in the paths: the dry run prints where each library comes from, and every one
// expected here starts with the private root, although the same libraries also exist on the
// machine.
TEST_F(Aarch64, SysrootGivesTheLoaderAndLibraries) {
  const std::string multiarch = "/usr/lib/aarch64-linux-gnu";
  if (!fs::exists(multiarch + "/libz.so.1")) GTEST_SKIP() << "zlib1g-dev:arm64 is not installed";
  fs::create_directories(s_ / "tree");
  writeFile(s_ / "main.c", "int main(void) { return 0; }\n");
  // main.c calls nothing from zlib, so a linker set to drop unneeded libraries would leave libz
  // out; --no-as-needed, placed before -lz, keeps the dependency.
  ASSERT_TRUE(crossBuild(s_ / "tree/app", {s_ / "main.c"}, {"-L" + multiarch, "-Wl,--no-as-needed", "-lz"}));
  // A root of its own: the loader, the C library and zlib, nothing else.
  std::string root = s_ / "root";
  fs::create_directories(root + "/lib");
  fs::create_directories(root + multiarch);
  // canonical() resolves the link to the real file, which is then stored under the name programs
  // ask for.
  fs::copy_file(fs::canonical("/usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1"), root + "/lib/ld-linux-aarch64.so.1");
  for (const char* name : {"libc.so.6", "libz.so.1"}) {
    fs::copy_file(fs::canonical(multiarch + "/" + name), root + multiarch + "/" + name);
  }
  std::string listed = runVandolin({"pack", s_ / "tree", "-o", s_ / "app.run", "--portable", "--sysroot", root,
                                    "--dry-run"})
                           .out;
  for (const std::string& from : {"(from " + root + "/lib/ld-linux-aarch64.so.1)",
                                  "(from " + root + multiarch + "/libc.so.6)",
                                  "(from " + root + multiarch + "/libz.so.1)"}) {
    EXPECT_NE(listed.find(from), std::string::npos) << from << "\n" << listed;
  }
}

TEST_F(Aarch64, RunsWithArgumentsStatusAndRemoval) {
  NEED_EMULATION();
  fs::create_directories(s_ / "tree");
  ASSERT_TRUE(crossBuild(s_ / "tree/args", {programSource("args_probe.c")}, {"-static"}));
  std::string program = packProgram(s_ / "tree", s_ / "args.run", {"--quiet"});
  ProcessResult run = runProcess({program, "one", "two words"});
  EXPECT_EQ(run.exitCode(), 0) << run.describe();
  // argc is 3 for the program and two arguments. arg[0] must be the packed file that was started,
  // not the extracted copy, and "two words" must arrive as one argument.
  EXPECT_NE(run.out.find("argc=3\narg[0]=<" + program + ">\narg[1]=<one>\narg[2]=<two words>\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(leftovers().empty());

  // Removed before status is built: two executables at the top level would make pack ask for
  // --main.
  fs::remove(s_ / "tree/args");
  ASSERT_TRUE(crossBuild(s_ / "tree/status", {programSource("status_probe.c")}, {"-static"}));
  program = packProgram(s_ / "tree", s_ / "status.run", {"--quiet"});
  // Both ends of the exit status range and a value between them must come through unchanged.
  for (int status : {0, 3, 255}) {
    EXPECT_EQ(runProcess({program, std::to_string(status)}).exitCode(), status);
  }

  // A script tree for aarch64: the aarch64 launcher starts the machine's shell.
  fs::create_directories(s_ / "script");
  writeFile(s_ / "script/run", "#!/bin/sh\necho \"script: $*\"\nexit 3\n", 0755);
  program = packProgram(s_ / "script", s_ / "script.run", {"--quiet", "--arch", "aarch64"});
  ProcessResult script = runProcess({program, "a", "b"});
  EXPECT_EQ(script.exitCode(), 3) << script.describe();
  EXPECT_EQ(script.out, "script: a b\n");
  EXPECT_TRUE(leftovers().empty());
}

// The launcher is sent SIGTERM while the program is expected to report SIGINT. A program that
// handles it ends with its own status 7; one that does not is reported as 128 + 2 = 130. In both
// modes the directory must be gone afterwards.
TEST_F(Aarch64, TerminationStopsTheProgramAndRemovesItsDirectory) {
  NEED_EMULATION();
  fs::create_directories(s_ / "tree");
  ASSERT_TRUE(crossBuild(s_ / "tree/probe", {programSource("signal_probe.c")}, {"-static"}));
  std::string program = packProgram(s_ / "tree", s_ / "probe.run", {"--quiet"});
  for (const auto& [mode, status] : std::vector<std::pair<std::string, int>>{{"catch", 7}, {"default", 128 + SIGINT}}) {
    Process run({program, mode});
    // The signal waits for the program's own output; sent earlier, it could arrive while the
    // launcher is still extracting.
    ASSERT_TRUE(run.waitForOutput("ready", 30)) << run.out();
    kill(run.pid(), SIGTERM);
    ProcessResult result = run.finish();
    EXPECT_EQ(result.exitCode(), status) << result.describe();
    EXPECT_NE(result.out.find("SIGINT sent"), std::string::npos) << result.out;
    EXPECT_TRUE(leftovers().empty()) << mode;
  }
}

TEST_F(Aarch64, FramesOnSeveralThreadsKeepEveryFile) {
  NEED_EMULATION();
  fs::create_directories(s_ / "tree/data");
  ASSERT_TRUE(crossBuild(s_ / "tree/status", {programSource("status_probe.c")}, {"-static"}));
  for (int i = 0; i < 6; ++i) {
    // Sizes run from 300000 to 300035 bytes, each above the 262144 given as frame size. Random
    // bytes hardly compress, and with more than 1.8 million of them the payload needs several
    // frames for the threads to share.
    writeFile(s_ / ("tree/data/part" + std::to_string(i)), testsupport::randomBytes(300000 + i * 7, i));
  }
  std::string program = packProgram(s_ / "tree", s_ / "frames.run",
                                    {"--quiet", "--main", "status", "--frame-size", "262144", "--level", "3"});
  // With VANDOLIN_DEBUG set the test expects two things: the line about frames and threads on
  // stderr, and the run's directory left in place so that its contents can be compared.
  ProcessResult run = runProcess({program, "4"}, withEnv({{"VANDOLIN_DEBUG", "1"}, {"VANDOLIN_THREADS", "4"}}));
  EXPECT_EQ(run.exitCode(), 4) << run.describe();
  EXPECT_NE(run.err.find(" frames on 4 threads"), std::string::npos) << run.err;
  std::vector<std::string> kept = leftovers();
  // An assertion rather than an expectation, since kept[0] is read next.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testsupport::snapshotTree(s_ / ("cache/vandolin/" + kept[0])), testsupport::snapshotTree(s_ / "tree"));
}

TEST_F(Aarch64, PortableProgramRunsInAnEmptyRoot) {
  NEED_EMULATION();
  // The plain libz.so is what -lz looks for at link time; libz.so.1 alone would not be enough to
  // build.
  if (!fs::exists("/usr/lib/aarch64-linux-gnu/libz.so")) GTEST_SKIP() << "zlib1g-dev:arm64 is not installed";
  writeFile(s_ / "greet.c", R"(#include <stdio.h>
#include <zlib.h>
void greet(const char* who) { printf("hello %s, zlib %s\n", who, zlibVersion()); }
)");
  writeFile(s_ / "main.c", R"(#include <stdlib.h>
void greet(const char* who);
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) greet(argv[i]);
  return argc > 1 ? atoi(argv[argc - 1]) : 0;
}
)");
  fs::create_directories(s_ / "tree/bin");
  fs::create_directories(s_ / "tree/lib");
  ASSERT_TRUE(crossBuild(s_ / "tree/lib/libgreet.so", {s_ / "greet.c"},
                         {"-shared", "-fPIC", "-L/usr/lib/aarch64-linux-gnu", "-lz"}));
  ASSERT_TRUE(crossBuild(s_ / "tree/bin/app", {s_ / "main.c"},
                         {"-L" + s_ / "tree/lib", "-lgreet", "-Wl,-rpath,$ORIGIN/../lib"}));
  // --main is required, as no executable lies at the top level of this tree.
  std::string program = packProgram(s_ / "tree", s_ / "app.run", {"--quiet", "--portable", "--main", "bin/app"});
  std::string listed = runVandolin({"list", program}).out;
  // Neither the loader nor zlib was put into the tree by the test, so pack must have added them.
  EXPECT_NE(listed.find(".vandolin-lib/ld-linux-aarch64.so.1"), std::string::npos) << listed;
  EXPECT_NE(listed.find(".vandolin-lib/libz.so.1"), std::string::npos) << listed;

  // An empty result means the trial could not be made here, which skips the rest of the test; a
  // program that ran and failed is caught by the expectations below.
  std::optional<ProcessResult> tried = tryProgram(program, {"world", "9"});
  if (!tried) GTEST_SKIP() << "no empty root on this machine";
  EXPECT_EQ(tried->exitCode(), 9) << tried->describe();
  EXPECT_NE(tried->out.find("hello world, zlib 1."), std::string::npos) << tried->out;
  EXPECT_NE(tried->out.find("hello 9, zlib 1."), std::string::npos) << tried->out;

  // Kept between runs: the second run takes the tree the first one kept.
  std::string reused = packProgram(s_ / "tree", s_ / "app-reuse.run",
                                   {"--quiet", "--portable", "--main", "bin/app", "--reuse"});
  for (int i = 0; i < 2; ++i) {
    ProcessResult run = runProcess({reused, "again", "5"});
    EXPECT_EQ(run.exitCode(), 5) << run.describe();
  }
  // One directory after two runs: none would mean the tree was not kept, two that the second run
  // extracted again.
  EXPECT_EQ(leftovers().size(), 1u);

  // extract completes the loader's room for the directory it writes.
  runVandolin({"extract", "--quiet", program, s_ / "out"});
  // Starts the extracted program directly, with no launcher in between, so the loader and
  // libraries in the written directory have to work by themselves.
  ProcessResult extracted = runProcess({s_ / "out/bin/app", "x", "6"});
  EXPECT_EQ(extracted.exitCode(), 6) << extracted.describe();
}

}  // namespace
