// Many launches at once, a write failure at a random point of extraction,
// and an entry that resists removal: every run ends in its documented way,
// in bounded time, and leaves nothing behind but what it reported.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::RunOptions;

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

TEST(LaunchLoad, TwoHundredLaunchesSixteenAtATimeLeaveNothing) {
  constexpr int launches = 200;
  constexpr int workers = 16;
  testsupport::ScratchDir scratch;
  fs::create_directories(scratch / "app/lib");
  testsupport::writeFile(scratch / "app/run", "#!/bin/sh\nexec cat \"${0%/*}/lib/data\" >/dev/null\n", 0755);
  testsupport::writeFile(scratch / "app/lib/data", testsupport::randomBytes(64 << 10, 3));
  std::string program = testsupport::packProgram(scratch / "app", scratch / "program",
                                                 {"--extraction-spec", "{TEMP}/load-{PID}"});
  fs::create_directory(scratch / "tmp");
  RunOptions options = testsupport::withEnv({{"TMPDIR", scratch / "tmp"}});
  options.timeoutSeconds = 30;

  std::vector<ProcessResult> results(launches);
  std::atomic<int> next{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < launches;) results[i] = testsupport::runProcess({program}, options);
    });
  }
  for (auto& thread : threads) thread.join();
  std::printf("%d launches, %d at a time, in %.2f s\n", launches, workers,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  int passed = 0;
  for (const ProcessResult& result : results) {
    EXPECT_EQ(result.exitCode(), 0) << result.describe();
    passed += result.exitCode() == 0 && result.err.empty();
  }
  EXPECT_EQ(passed, launches);
  EXPECT_EQ(leftovers(scratch / "tmp"), std::vector<std::string>{});  // neither directories nor marks
}

// RLIMIT_FSIZE with SIGXFSZ ignored makes a write fail with EFBIG once the
// file reaches the limit, at a different point of the large file each run.
TEST(ExtractionFault, WriteFailureAtRandomPointsIsReportedAndCleanedUp) {
  testsupport::ScratchDir scratch;
  fs::create_directories(scratch / "app");
  testsupport::writeFile(scratch / "app/run", "#!/bin/sh\necho ran\n", 0755);
  constexpr size_t largeFile = 1 << 20;
  testsupport::writeFile(scratch / "app/zz-large", testsupport::randomBytes(largeFile, 5));
  std::string program = testsupport::packProgram(scratch / "app", scratch / "program",
                                                 {"--extraction-spec", "{TEMP}/fault-{PID}"});
  fs::create_directory(scratch / "tmp");
  RunOptions options = testsupport::withEnv({{"TMPDIR", scratch / "tmp"}});
  options.timeoutSeconds = 30;

  std::mt19937 random(14);
  for (int run = 0; run < 50; ++run) {
    // dash counts ulimit -f in 512-byte blocks: from one block to just
    // below the large file.
    int blocks = 1 + static_cast<int>(random() % (largeFile / 512 - 1));
    SCOPED_TRACE("ulimit -f " + std::to_string(blocks));
    ProcessResult result = testsupport::runProcess(
        {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; exec \"$0\"", program},
        options);
    EXPECT_EQ(result.exitCode(), 2) << result.describe();
    EXPECT_EQ(result.err, "Error, couldn't unpack file to target path.: File too large\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(leftovers(scratch / "tmp"), std::vector<std::string>{});
  }
}

// As root the test runs the program as nobody and, while it runs, gives a
// directory of its tree to root: nobody can then neither empty nor open it.
TEST(RemovalFault, EntryThatResistsRemovalIsReportedAndTheStatusStays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv";
  testsupport::ScratchDir scratch;
  fs::permissions(scratch.path(), fs::perms(0755));
  fs::create_directories(scratch / "app/keep");
  testsupport::writeFile(scratch / "app/keep/file", "payload\n");
  testsupport::writeFile(scratch / "app/run",
                         "#!/bin/sh\n"
                         "echo \"${0%/*}\" > \"$READY.tmp\" && mv \"$READY.tmp\" \"$READY\"\n"
                         "while [ ! -e \"$GO\" ]; do sleep 0.01; done\n"
                         "exit 7\n",
                         0755);
  std::string program = testsupport::packProgram(scratch / "app", scratch / "program",
                                                 {"--main", "run", "--extraction-spec", "{TEMP}/stuck-{PID}"});
  for (const char* dir : {"tmp", "signals"}) {
    fs::create_directory(scratch / dir);
    ASSERT_EQ(chown((scratch / dir).c_str(), 65534, 65534), 0);
  }
  RunOptions options = testsupport::withEnv(
      {{"TMPDIR", scratch / "tmp"}, {"READY", scratch / "signals/ready"}, {"GO", scratch / "signals/go"}});
  options.timeoutSeconds = 30;
  testsupport::Process run(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program}, options);

  ASSERT_TRUE(testsupport::waitForPath(scratch / "signals/ready", 20)) << run.finish().describe();
  std::string directory = testsupport::readFile(scratch / "signals/ready");
  directory.pop_back();  // the newline
  ASSERT_EQ(chown((directory + "/keep").c_str(), 0, 0), 0);
  testsupport::writeFile(scratch / "signals/go", "");
  ProcessResult result = run.finish();

  EXPECT_EQ(result.exitCode(), 7) << result.describe();
  EXPECT_FALSE(run.timedOut());
  // Opening the directory up again (chmod) is what the launcher cannot do.
  EXPECT_EQ(result.err, "Error, couldn't remove '" + directory + "': Operation not permitted\n");
  EXPECT_TRUE(testsupport::pathExists(directory + "/keep/file"));
}

// A process limit that leaves no room for the writing thread: the reading
// thread writes every entry itself, so the run gets as far as the fork,
// which the limit refuses as well; the line names that, and nothing is left.
TEST(ExtractionFault, WritingThreadThatCannotStartLeavesItsWorkToTheReader) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs setpriv and prlimit";
  testsupport::ScratchDir scratch;
  fs::permissions(scratch.path(), fs::perms(0755));
  testsupport::writeFile(scratch / "app/run", "#!/bin/sh\necho ran\n", 0755);
  testsupport::writeFile(scratch / "app/large", testsupport::randomBytes(1 << 20, 8));
  std::string program = testsupport::packProgram(scratch / "app", scratch / "program",
                                                 {"--extraction-spec", "{TEMP}/limit-{PID}"});
  fs::create_directory(scratch / "tmp");
  ASSERT_EQ(chown((scratch / "tmp").c_str(), 65534, 65534), 0);
  // As nobody, whose processes already reach the limit of one.
  ProcessResult result = testsupport::runProcess(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit", "--nproc=1",
       program},
      testsupport::withEnv({{"TMPDIR", scratch / "tmp"}}));
  EXPECT_EQ(result.exitCode(), 2) << result.describe();
  EXPECT_EQ(result.err, "Error, couldn't launch child (fork): Resource temporarily unavailable\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(leftovers(scratch / "tmp"), std::vector<std::string>{});
}

// A fork refused at the process limit: the directory is gone before the
// line that reports it is written (the order is read from strace).
TEST(LaunchFault, RefusedForkRemovesTheDirectoryBeforeItsLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/prlimit", "/usr/bin/strace"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << "needs " << tool;
  }
  testsupport::ScratchDir scratch;
  fs::permissions(scratch.path(), fs::perms(0755));
  testsupport::writeFile(scratch / "app/run", "#!/bin/sh\necho ran\n", 0755);
  // Small enough for no writing thread: the fork is the first to need a slot.
  std::string program = testsupport::packProgram(scratch / "app", scratch / "program",
                                                 {"--extraction-spec", "{TEMP}/fork-{PID}"});
  fs::create_directory(scratch / "tmp");
  ASSERT_EQ(chown((scratch / "tmp").c_str(), 65534, 65534), 0);
  std::string trace = scratch / "trace";
  ProcessResult result = testsupport::runProcess(
      {"/usr/bin/strace", "-f", "-o", trace, "-e", "trace=unlinkat,rmdir,write,writev", "/usr/bin/setpriv",
       "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit", "--nproc=1", program},
      testsupport::withEnv({{"TMPDIR", scratch / "tmp"}}));
  EXPECT_EQ(result.exitCode(), 2) << result.describe();
  EXPECT_EQ(result.err.substr(result.err.find("Error")),
            "Error, couldn't launch child (fork): Resource temporarily unavailable\n");
  EXPECT_EQ(leftovers(scratch / "tmp"), std::vector<std::string>{});
  std::string calls = testsupport::readFile(trace);
  size_t removal = calls.find("AT_REMOVEDIR");
  size_t line = calls.find("Error, couldn't launch child");
  ASSERT_NE(line, std::string::npos) << calls;
  EXPECT_LT(removal, line) << calls;
}

}  // namespace
