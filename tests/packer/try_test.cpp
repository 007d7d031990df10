// vandolin try: a packed program in a root that holds nothing of this
// machine, its status passed back.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

using testsupport::packProgram;
using testsupport::runProcess;
using testsupport::ScratchDir;
using testsupport::tryProgram;
using testsupport::writeFile;

namespace fs = std::filesystem;

// Says what it sees of the root, writes to /dev/null and /tmp, and exits
// with its first argument.
constexpr const char* probeSource = R"(#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
static int byName(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }
static void show(const char* dir) {
  char* names[64];
  int count = 0;
  DIR* d = opendir(dir);
  struct dirent* e;
  while (d && (e = readdir(d)) && count < 64) {
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names[count++] = strdup(e->d_name);
  }
  qsort(names, count, sizeof names[0], byName);
  printf("%s:", dir);
  for (int i = 0; i < count; ++i) printf(" %s", names[i]);
  printf("\n");
}
int main(int argc, char** argv) {
  show("/");
  show("/dev");
  struct stat tmp;
  stat("/tmp", &tmp);
  FILE* null = fopen("/dev/null", "w");
  FILE* root = fopen("/written", "w");
  printf("tmp %o, null %s, root %s\n", tmp.st_mode & 07777, null && fputs("x", null) >= 0 ? "writable" : "not",
         root ? "writable" : "read-only");
  for (int i = 1; i < argc; ++i) printf("[%s]", argv[i]);
  printf("\n");
  return argc > 1 ? atoi(argv[1]) : 0;
}
)";

class TryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(s_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(s_ / "app");
    writeFile(s_ / "probe.c", probeSource);
    auto built = runProcess({"cc", "-o", s_ / "app/probe", s_ / "probe.c"});
    ASSERT_EQ(built.exitCode(), 0) << built.describe();
  }

  // The devices this machine has to give.
  static std::string expectedDevices() {
    std::string line = "/dev:";
    for (const char* device : {"full", "null", "random", "tty", "urandom", "zero"}) {
      if (fs::exists(std::string("/dev/") + device)) line += std::string(" ") + device;
    }
    return line + "\n";
  }

  ScratchDir s_;
};

// A program that carries its libraries runs; it sees the program, /proc, its
// own /tmp and the devices, can write only to /tmp and the devices, gets
// every argument (options too) and its status comes back, as root and,
// through a user namespace, as another user.
TEST_F(TryTest, AProgramCarryingItsLibrariesRunsInARootOfItsOwn) {
  packProgram(s_ / "app", s_ / "probe.run", {"--portable"});
  fs::permissions(s_ / "probe.run", fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
  std::string sees = "/: dev probe.run proc tmp\n" + expectedDevices() + "tmp 1777, null writable, root read-only\n";
  struct Case {
    const char* label;
    std::optional<uid_t> user;
  };
  for (const Case& each : {Case{"root", std::nullopt}, Case{"nobody", 65534}}) {
    SCOPED_TRACE(each.label);
    if (each.user && geteuid() != 0) continue;
    testsupport::RunOptions options = testsupport::withEnv({{"HOME", "/nonexistent"}});
    options.user = each.user;
    auto ran = tryProgram(s_ / "probe.run", {"7", "--help", "two words"}, options);
    if (!ran) {
      if (each.user) continue;  // no user namespaces here: root's case stands
      GTEST_SKIP() << "this machine cannot make an empty root";
    }
    EXPECT_EQ(ran->exitCode(), 7) << ran->describe();
    EXPECT_EQ(ran->out, sees + "[7][--help][two words]\n");
  }
  // Every try has its own /tmp: nothing of an earlier one is there.
  auto again = tryProgram(s_ / "probe.run", {"0"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->exitCode(), 0) << again->describe();
  EXPECT_EQ(again->out, sees + "[0]\n");
}

// What needs the machine's files fails in the empty root; a signal's death
// comes back as 128 plus its number.
TEST_F(TryTest, WhatTheRootLacksFailsAndASignalDeathComesBack) {
  packProgram(s_ / "app", s_ / "plain.run");
  auto plain = tryProgram(s_ / "plain.run", {"0"});
  if (!plain) GTEST_SKIP() << "this machine cannot make an empty root";
  EXPECT_EQ(plain->exitCode(), 2) << plain->describe();
  EXPECT_NE(plain->err.find("needs the program interpreter '/lib64/ld-linux-x86-64.so.2', which does not exist."),
            std::string::npos)
      << plain->err;
  // The same program runs here, where the machine's loader is.
  auto here = runProcess({s_ / "plain.run", "0"});
  EXPECT_EQ(here.exitCode(), 0) << here.describe();

  fs::create_directories(s_ / "crash");
  writeFile(s_ / "crash.c", "#include <signal.h>\nint main(void) { raise(SIGSEGV); return 0; }\n");
  auto built = runProcess({"cc", "-o", s_ / "crash/crash", s_ / "crash.c"});
  ASSERT_EQ(built.exitCode(), 0) << built.describe();
  packProgram(s_ / "crash", s_ / "crash.run", {"--portable"});
  auto crashed = tryProgram(s_ / "crash.run");
  ASSERT_TRUE(crashed);
  EXPECT_EQ(crashed->exitCode(), 139) << crashed->describe();
}

// SIGTERM sent to try by another process reaches the packed program, whose
// launcher hands the application one SIGINT: 130, as outside the root.
TEST_F(TryTest, ATerminationSentToTryReachesTheProgram) {
  fs::create_directories(s_ / "waits");
  writeFile(s_ / "waits.c",
            "#include <stdio.h>\n#include <unistd.h>\n"
            "int main(void) { puts(\"ready\"); fflush(stdout); sleep(30); return 0; }\n");
  auto built = runProcess({"cc", "-o", s_ / "waits/waits", s_ / "waits.c"});
  ASSERT_EQ(built.exitCode(), 0) << built.describe();
  packProgram(s_ / "waits", s_ / "waits.run", {"--portable"});
  testsupport::Process tried({testsupport::vandolinBinary(), "try", s_ / "waits.run"});
  if (!tried.waitForOutput("ready", 20)) {
    auto result = tried.finish();
    if (result.exitCode() == 125) GTEST_SKIP() << "this machine cannot make an empty root";
    FAIL() << result.describe();
  }
  kill(tried.pid(), SIGTERM);
  auto result = tried.finish();
  EXPECT_EQ(result.exitCode(), 130) << result.describe();
}

}  // namespace
