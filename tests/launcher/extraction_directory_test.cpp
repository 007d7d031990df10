// The extraction directory's life, seen from outside: which paths a run may
// claim, how overlapping and killed runs share a parent, what is refused on
// the way, and that every ending leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;
using namespace testsupport;
using Env = std::map<std::string, std::optional<std::string>>;

namespace {

// Reports where it runs, waits for $RELEASE when that is set, then checks
// that its tree was not cleared under it. A fifo as $RELEASE is waited on
// without polling, so hundreds of waiting runs cost no processor time.
const char waitingScript[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "echo \"ready $$ $dir\"\n"
    "if [ -p \"$RELEASE\" ]; then\n"
    "  read -r line < \"$RELEASE\"\n"
    "elif [ -n \"$RELEASE\" ]; then\n"
    "  while [ ! -e \"$RELEASE\" ]; do sleep 0.01; done\n"
    "fi\n"
    "[ \"$(cat \"$dir/data.txt\")\" = data ] || exit 5\n";

const char refusalPrefix[] = "Error, refusing to extract to '";

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Everything below root without following links: kind, owner, contents.
Tree snapshot(const std::string& root) { return snapshotTree(root, true); }

std::set<std::string> listing(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

// The directory from the waiting script's "ready <pid> <dir>" line.
std::string reportedDirectory(const std::string& out) {
  size_t ready = out.find("ready ");
  if (ready == std::string::npos) return "";
  size_t start = out.find(' ', ready + 6);
  size_t end = out.find('\n', start);
  if (start == std::string::npos || end == std::string::npos) return "";
  return out.substr(start + 1, end - start - 1);
}

// True once nobody holds the lock on path; false at the deadline.
bool waitUntilUnlocked(const std::string& path, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  for (;;) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
      close(fd);
      if (free) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool otherAccountHasPrimaryGroup(gid_t gid, uid_t user) {
  bool found = false;
  setpwent();
  while (const passwd* entry = getpwent()) {
    if (entry->pw_gid == gid && entry->pw_uid != user) found = true;
  }
  endpwent();
  return found;
}

const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

class ExtractionDirectory : public testing::Test {
 protected:
  void SetUp() override {
    previousUmask_ = umask(022);
    // Lets an unprivileged user through to what the tests make.
    chmod(scratch_.path().c_str(), 0755);
  }
  void TearDown() override { umask(previousUmask_); }

  std::string link(const std::vector<RawEntry>& entries, const std::string& spec = "", bool checksum = false) {
    return linkFrame(zstdFrame(entryStream(entries), 1, checksum), spec);
  }
  std::string linkFrame(const std::string& frame, const std::string& spec = "") {
    const std::string containerPath = scratch_ / ("c" + std::to_string(counter_));
    writeFile(containerPath, container(frame));
    std::vector<std::string> extra;
    if (!spec.empty()) extra = {"--extraction-spec", spec};
    const std::string program = linkProgram(containerPath, scratch_ / ("p" + std::to_string(counter_++)), extra);
    chmod(program.c_str(), 0755);
    return program;
  }
  std::string waitingProgram(const std::string& spec = "") {
    return link({{"run", waitingScript, true}, {"data.txt", "data"}}, spec);
  }
  std::string makeDir(const std::string& relative, mode_t mode = 0755, uid_t owner = 0, gid_t group = 0) {
    const std::string path = scratch_ / relative;
    fs::create_directories(path);
    chmod(path.c_str(), mode);
    EXPECT_EQ(chown(path.c_str(), owner, group), 0);
    return path;
  }
  RunOptions spawn(Env env, double timeoutSeconds = 20) const {
    RunOptions options;
    options.env = std::move(env);
    options.timeoutSeconds = timeoutSeconds;
    return options;
  }

  ScratchDir scratch_;
  int counter_ = 0;
  mode_t previousUmask_ = 0;
};

TEST_F(ExtractionDirectory, WhatNoRunMadeAtThePathIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    const char* spec;
    const char* variable;  // set to the case's base directory
    const char* target;    // relative to the base
    std::function<void(const std::string& base)> setUp;
    const char* reason;
    bool needsRoot = false;
  };
  auto fileAt = [](const char* relative) {
    return [relative](const std::string& base) { writeFile(base + "/" + relative, "precious"); };
  };
  auto mark = [](const std::string& base) { writeFile(base + "/.app.vandolin", ""); };
  auto linkToElsewhere = [](const std::string& base) {
    writeFile(base + "/elsewhere/keep.txt", "precious");
    fs::create_symlink(base + "/elsewhere", base + "/app");
  };
  auto foreignDirectory = [](const std::string& base) {
    writeFile(base + "/app/keep.txt", "precious");
    EXPECT_EQ(chown((base + "/app").c_str(), 65534, 65534), 0);
  };
  const char* noRun = "a directory that no run made stands there";
  const char* aLink = "a symbolic link stands there";
  const char* notADirectory = "something other than a directory stands there";
  const char* foreign = "a directory of another user stands there";
  const std::vector<Case> cases{
      {"home's Documents", "{HOME}/Documents", "HOME", "Documents", fileAt("Documents/notes.txt"), noRun},
      {"the cache's own directory", "{CACHE_DIR}/vandolin", "XDG_CACHE_HOME", "vandolin",
       fileAt("vandolin/1234/data.txt"), noRun},
      {"unmarked directory", "{TEMP}/app", "TMPDIR", "app", fileAt("app/keep.txt"), noRun},
      {"file", "{TEMP}/app", "TMPDIR", "app", fileAt("app"), notADirectory},
      {"link to a directory", "{TEMP}/app", "TMPDIR", "app", linkToElsewhere, aLink},
      {"marked link", "{TEMP}/app", "TMPDIR", "app",
       [&](const std::string& base) {
         linkToElsewhere(base);
         mark(base);
       }, aLink},
      {"marked file", "{TEMP}/app", "TMPDIR", "app",
       [&](const std::string& base) {
         writeFile(base + "/app", "precious");
         mark(base);
       }, notADirectory},
      {"directory where the mark belongs", "{TEMP}/app", "TMPDIR", "app",
       fileAt(".app.vandolin/keep.txt"), "something that is no mark of a run stands beside it"},
      {"another user's directory", "{TEMP}/app", "TMPDIR", "app", foreignDirectory, foreign, true},
      {"another user's marked directory", "{TEMP}/app", "TMPDIR", "app",
       [&](const std::string& base) {
         foreignDirectory(base);
         mark(base);
       }, foreign, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) continue;
    const std::string base = scratch_ / ("case" + std::to_string(index++));
    fs::create_directories(base);
    c.setUp(base);
    const auto before = snapshot(base);
    auto result = runProcess({waitingProgram(c.spec)}, withEnv({{c.variable, base}}));
    EXPECT_EQ(result.exitCode(), 2) << result.describe();
    EXPECT_EQ(result.err, refusalPrefix + base + "/" + c.target + "': " + c.reason + ".\n");
    EXPECT_EQ(result.out, "") << "the program must not run";
    EXPECT_EQ(snapshot(base), before) << "nothing may be touched";
  }
}

TEST_F(ExtractionDirectory, OverlappingRunsOfOneNameUseASiblingAndLeaveNothing) {
  const std::string program = waitingProgram("{TEMP}/app");
  const std::string parent = makeDir("tmp");
  const std::string release = scratch_ / "release";

  Process first({program}, spawn({{"TMPDIR", parent}, {"RELEASE", release}}));
  ASSERT_TRUE(first.waitForOutput("\n", 10)) << first.out();
  EXPECT_EQ(reportedDirectory(first.out()), parent + "/app");

  auto second = runProcess({program}, withEnv({{"TMPDIR", parent}, {"RELEASE", std::nullopt}}));
  EXPECT_EQ(second.exitCode(), 0) << second.describe();
  EXPECT_EQ(reportedDirectory(second.out), parent + "/app.1");
  EXPECT_EQ(listing(parent), (std::set<std::string>{"app", ".app.vandolin"}))
      << "the second run must remove its own sibling and leave the first's alone";

  writeFile(release, "");
  auto result = first.finish();
  EXPECT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_TRUE(listing(parent).empty());
}

// Both launchers have the same process id in their own namespaces, so both
// expand the default spec to one path.
TEST_F(ExtractionDirectory, RunsInSeparatePidNamespacesShareOneHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for PID namespaces";
  if (runProcess({"unshare", "--pid", "--fork", "true"}).exitCode() != 0) GTEST_SKIP() << "unshare --pid fails here";
  const std::string program = waitingProgram();
  const std::string home = makeDir("home");
  const std::string release = scratch_ / "release";
  const Env env{{"HOME", home}, {"XDG_CACHE_HOME", std::nullopt}};

  Env firstEnv = env;
  firstEnv["RELEASE"] = release;
  Process first({"unshare", "--pid", "--fork", program}, spawn(firstEnv));
  ASSERT_TRUE(first.waitForOutput("\n", 10)) << first.out();
  const std::string firstDirectory = reportedDirectory(first.out());
  EXPECT_EQ(fs::path(firstDirectory).parent_path(), home + "/.cache/vandolin");

  Env secondEnv = env;
  secondEnv["RELEASE"] = std::nullopt;
  RunOptions options;
  options.env = secondEnv;
  auto second = runProcess({"unshare", "--pid", "--fork", program}, options);
  EXPECT_EQ(second.exitCode(), 0) << second.describe();
  EXPECT_EQ(reportedDirectory(second.out), firstDirectory + ".1");

  writeFile(release, "");
  auto result = first.finish();
  EXPECT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_TRUE(listing(home + "/.cache/vandolin").empty());
}

TEST_F(ExtractionDirectory, NextRunSweepsAKilledRunsLeftoverOnly) {
  const std::string program = waitingProgram("{TEMP}/run-{PID}");
  const std::string parent = makeDir("tmp");
  writeFile(parent + "/keep/file.txt", "unmarked");
  writeFile(parent + "/run-999999/file.txt", "unmarked, named like a run");
  writeFile(parent + "/.stray.vandolin/file.txt", "a directory where a mark would be");
  // A live run's directory: marked, and the test holds its lock.
  writeFile(parent + "/live/file.txt", "in use");
  writeFile(parent + "/.live.vandolin", "");
  int liveLock = open((parent + "/.live.vandolin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(liveLock, 0);
  ASSERT_EQ(flock(liveLock, LOCK_EX | LOCK_NB), 0);
  const auto kept = snapshot(parent);

  RunOptions killed = spawn({{"TMPDIR", parent}, {"RELEASE", scratch_ / "never"}});
  killed.ownProcessGroup = true;
  Process victim({program}, killed);
  ASSERT_TRUE(victim.waitForOutput("\n", 10)) << victim.out();
  const std::string leftover = reportedDirectory(victim.out());
  const std::string leftoverMark = parent + "/." + fs::path(leftover).filename().string() + ".vandolin";
  kill(-victim.pid(), SIGKILL);
  victim.finish();
  ASSERT_EQ(readFile(leftover + "/data.txt"), "data") << "the killed run must leave its directory";
  ASSERT_TRUE(waitUntilUnlocked(leftoverMark, 10)) << "the killed program still holds the lock";

  auto result = runProcess({program}, withEnv({{"TMPDIR", parent}, {"RELEASE", std::nullopt}}));
  close(liveLock);
  EXPECT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_FALSE(pathExists(leftover));
  EXPECT_FALSE(pathExists(leftoverMark));
  EXPECT_EQ(snapshot(parent), kept) << "only the dead run's directory and mark may go";
}

TEST_F(ExtractionDirectory, DirectoriesOthersMayWriteIntoOnTheWayAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const std::string program = waitingProgram("{HOME}/x");
  const std::string cacheProgram = waitingProgram("{CACHE_DIR}/x");
  struct Case {
    const char* name;
    mode_t mode;
    gid_t group;
    bool viaCache;      // the directory is XDG_CACHE_HOME, else HOME
    const char* why;    // empty: the run must succeed
  };
  const bool nogroupShared = otherAccountHasPrimaryGroup(65534, 65534);
  const std::vector<Case> cases{
      {"world-writable home", 0777, 65534, false, "is writable by all users and not sticky"},
      {"world-writable sticky home", 01777, 65534, false, ""},
      {"cache writable by root's group", 0770, 0, true, "is writable by its group and not sticky"},
      {"cache writable by a primary group others share", 0770, 65534, true,
       nogroupShared ? "is writable by its group and not sticky" : ""},
      {"cache writable by its sticky group", 01770, 0, true, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string place = makeDir("place" + std::to_string(index++), c.mode, 65534, c.group);
    const Env env = c.viaCache ? Env{{"XDG_CACHE_HOME", place}, {"RELEASE", std::nullopt}}
                               : Env{{"HOME", place}, {"RELEASE", std::nullopt}};
    std::vector<std::string> argv = asNobody;
    argv.push_back(c.viaCache ? cacheProgram : program);
    RunOptions options;
    options.env = env;
    auto result = runProcess(argv, options);
    if (std::string(c.why).empty()) {
      EXPECT_EQ(result.exitCode(), 0) << result.describe();
    } else {
      EXPECT_EQ(result.exitCode(), 2) << result.describe();
      EXPECT_EQ(result.err, refusalPrefix + place + "/x': '" + place + "' " + c.why + "; set " +
                                (c.viaCache ? "XDG_CACHE_HOME" : "HOME") + " to another place.\n");
    }
    EXPECT_TRUE(fs::is_empty(place));
  }
}

// The check passes, then the launcher is held right after its mark got its
// name while the parent is replaced by a link to another directory.
TEST_F(ExtractionDirectory, ParentSwappedAfterTheCheckLeadsNothingOutside) {
  auto probe = runProcess({"strace", "-o", "/dev/null", "-e", "inject=linkat:delay_exit=1:when=1", "true"});
  if (probe.exitCode() != 0) GTEST_SKIP() << "strace cannot delay system calls here: " << probe.err;
  const std::string program = waitingProgram("{TEMP}/app");
  const std::string parent = makeDir("way/parent");
  const std::string moved = scratch_ / "way/moved";
  const std::string outside = makeDir("outside");

  Process launch({"strace", "-f", "-o", "/dev/null", "-e", "trace=linkat", "-e",
                  "inject=linkat:delay_exit=1500000:when=1", program},
                 spawn({{"TMPDIR", parent}, {"RELEASE", std::nullopt}}));
  ASSERT_TRUE(waitForPath(parent + "/.app.vandolin", 10)) << launch.finish().describe();
  fs::rename(parent, moved);
  fs::create_symlink(outside, parent);
  ASSERT_FALSE(pathExists(moved + "/app")) << "the swap came too late to show anything";
  ASSERT_EQ(fs::canonical(parent), fs::canonical(outside)) << "by path, writes would now land outside";

  auto result = launch.finish();
  EXPECT_FALSE(launch.timedOut()) << result.describe();
  EXPECT_TRUE(fs::is_empty(outside)) << result.describe();
  EXPECT_TRUE(fs::is_empty(moved)) << "the run's directory and mark go through the held parent";
}

// Root ignores permissions, so the program runs as an unprivileged user.
TEST_F(ExtractionDirectory, ReadOnlyDirectoriesTheProgramMadeAreRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const std::string program =
      link({{"run", "#!/bin/sh\ncd \"$(dirname \"$0\")\" && eval \"$SETUP\"\n", true}}, "{TEMP}/app");
  const std::string parent = makeDir("tmp", 0700, 65534, 65534);
  struct Case {
    const char* name;
    const char* setUp;
  };
  const std::vector<Case> cases{
      {"read-only directory with a file", "mkdir ro && echo x > ro/f && chmod 0555 ro"},
      {"inaccessible directory with a file", "mkdir no && echo x > no/f && chmod 0000 no"},
      {"read-only extraction directory", "chmod 0555 ."},
      {"read-only directory with a directory", "mkdir -p ro/sub && chmod 0555 ro"},
      {"nested read-only directories", "mkdir -p ro/sub && echo x > ro/sub/f && chmod 0555 ro/sub ro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = asNobody;
    argv.push_back(program);
    auto result = runProcess(argv, withEnv({{"TMPDIR", parent}, {"SETUP", c.setUp}}));
    EXPECT_EQ(result.exitCode(), 0) << result.describe();
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(listing(parent).empty()) << result.describe();
    // The next case starts from an empty parent whatever this one left.
    runProcess({"chmod", "-R", "u+rwx", parent});
    for (const auto& entry : fs::directory_iterator(parent)) fs::remove_all(entry.path());
  }
}

TEST_F(ExtractionDirectory, UnfitFileSystemsAreRefusedBeforeAnythingIsWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  if (runProcess({"unshare", "--mount", "true"}).exitCode() != 0) GTEST_SKIP() << "unshare --mount fails here";
  // Incompressible, so the frame's pledged size is what must fit.
  const std::vector<RawEntry> entries{{"run", "#!/bin/sh\n", true}, {"big", randomBytes(3 << 20, 11)}};
  const std::string neededBytes = std::to_string(entryStream(entries).size());
  const std::string tempProgram = link(entries, "{TEMP}/app");
  std::vector<RawEntry> manyFiles{{"run", "#!/bin/sh\n", true}};
  for (int i = 0; i < 8; ++i) manyFiles.push_back({"f" + std::to_string(i), "x"});
  const std::string manyFilesProgram = link(manyFiles, "{TEMP}/app");
  const std::string defaultProgram = link(entries);
  const std::string mount = makeDir("mount");
  struct Case {
    const char* name;
    const char* options;
    std::string program;
    const char* variable;
    std::string expected;  // a regular expression
  };
  const std::string tooSmall = "Error, not enough space in '" + mount + "(/vandolin)?' to unpack: " + neededBytes +
                               " bytes needed, [0-9]+ bytes free; set (TMPDIR|XDG_CACHE_HOME) to another place\\.\n";
  const std::vector<Case> cases{
      {"noexec, temp", "noexec", tempProgram, "TMPDIR",
       "Error, '" + mount +
           "' is on a file system mounted noexec, where programs cannot run; set TMPDIR to another place\\.\n"},
      {"noexec, cache", "noexec", defaultProgram, "XDG_CACHE_HOME",
       "Error, '" + mount +
           "/vandolin' is on a file system mounted noexec, where programs cannot run; set XDG_CACHE_HOME to "
           "another place\\.\n"},
      {"1 MiB, temp", "size=1m", tempProgram, "TMPDIR", tooSmall},
      {"1 MiB, cache", "size=1m", defaultProgram, "XDG_CACHE_HOME", tooSmall},
      // Space enough, but no inode left for the files: full all the same.
      {"5 inodes, temp", "nr_inodes=5", manyFilesProgram, "TMPDIR",
       "Error, failed to open '" + mount + "/app/f[0-9]' for writing\\.\n"
       "The disk where the program unpacks is full; free some space there, or set TMPDIR to another place\\.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = runProcess({"unshare", "--mount", "sh", "-c",
                              "mount -t tmpfs -o \"$O\" tmpfs \"$D\" || exit 77\n"
                              "\"$P\"; rc=$?; ls -A \"$D\"; exit $rc\n"},
                             withEnv({{"O", c.options}, {"D", mount}, {"P", c.program}, {c.variable, mount}}));
    if (result.exitCode() == 77) GTEST_SKIP() << "cannot mount tmpfs here: " << result.err;
    EXPECT_EQ(result.exitCode(), 2) << result.describe();
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.expected)))
        << result.err << " does not match " << c.expected;
    EXPECT_EQ(result.out, "") << "entries left below the mount";
  }
}

// The mark takes the file system's last inode, so the directory cannot be
// made: the mark goes with the failure, which names its cause, and once
// there is room a run takes the name itself.
TEST_F(ExtractionDirectory, AMarkWhoseDirectoryCannotBeMadeGoesWithTheFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  if (runProcess({"unshare", "--mount", "true"}).exitCode() != 0) GTEST_SKIP() << "unshare --mount fails here";
  const std::string program = link({{"run", "#!/bin/sh\ndirname \"$0\"\n", true}}, "{TEMP}/app");
  const std::string mount = makeDir("mount");
  auto result = runProcess({"unshare", "--mount", "sh", "-c",
                            "mount -t tmpfs -o nr_inodes=6 tmpfs \"$D\" || exit 77\n"
                            "i=0; while touch \"$D/f$i\" 2>/dev/null; do i=$((i + 1)); done\n"
                            "rm \"$D/f0\"\n"
                            "\"$P\"; echo \"rc $?\"\n"
                            "ls -A \"$D\" | grep -v '^f[0-9]*$'\n"
                            "rm \"$D\"/f*\n"
                            "\"$P\"; echo \"rc $?\"\n"
                            "ls -A \"$D\"\n"},
                           withEnv({{"D", mount}, {"P", program}, {"TMPDIR", mount}}));
  if (result.exitCode() == 77) GTEST_SKIP() << "cannot mount tmpfs here: " << result.err;
  EXPECT_EQ(result.err, "Error, couldn't create directory '" + mount + "/app': No space left on device; set TMPDIR to another place.\n");
  EXPECT_EQ(result.out, "rc 2\n" + mount + "/app\nrc 0\n") << "nothing but the fillers may be left";
}

TEST_F(ExtractionDirectory, FailureDuringExtractionLeavesNothing) {
  std::string damaged = zstdFrame(entryStream({{"run", "#!/bin/sh\n", true}, {"big", randomBytes(200000, 3)}}), 1, true);
  damaged[damaged.size() * 3 / 4] ^= 0x40;
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> wrapper;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases{
      {"file size limit", link({{"run", "#!/bin/sh\n", true}, {"big", randomBytes(1 << 20, 7)}}, "{TEMP}/app"),
       {"sh", "-c", "trap '' XFSZ; ulimit -f 200; exec \"$0\""}, "",
       std::string(launchermessages::unpackFailure) + ": File too large\n"},
      {"damaged frame", linkFrame(damaged, "{TEMP}/app"), {}, testsupport::launcherLine(launchermessages::decodeFailure), ""},
  };
  const std::string parent = makeDir("tmp");
  const std::string trace = scratch_ / "trace";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"strace", "-f", "-o", trace, "-e", "trace=mkdirat"};
    argv.insert(argv.end(), c.wrapper.begin(), c.wrapper.end());
    argv.push_back(c.program);
    auto result = runProcess(argv, withEnv({{"TMPDIR", parent}}));
    EXPECT_EQ(result.exitCode(), 2) << result.describe();
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(std::regex_search(readFile(trace), std::regex("mkdirat\\([0-9]+, \"app\", 0700\\) += 0\n")))
        << "the failure must come after the directory was made";
    EXPECT_TRUE(listing(parent).empty());
  }
}

// Out of descriptors at any step before the program runs: the line names
// what could not be done and the cause, and nothing is left.
TEST_F(ExtractionDirectory, TooFewDescriptorsAreReportedWithTheCauseAndLeaveNothing) {
  const std::string program = link({{"run", "#!/bin/sh\n", true}, {"a/b.txt", "b"}}, "{TEMP}/app");
  const std::string parent = makeDir("tmp");
  // Descriptors inherited from whoever runs the test shift the step at
  // which each limit fails; the range covers them all.
  for (int limit = 3; limit <= 16; ++limit) {
    SCOPED_TRACE(limit);
    auto result = runProcess({"sh", "-c", "ulimit -n $0 && exec \"$1\"", std::to_string(limit), program},
                             withEnv({{"TMPDIR", parent}}));
    if (result.exitCode() == 0) continue;
    EXPECT_EQ(result.exitCode(), 2) << result.describe();
    EXPECT_TRUE(std::regex_match(result.err, std::regex("Error, [^\n]*\n(Error, opening it failed: [^\n]*\n)?")))
        << result.err;
    EXPECT_TRUE(result.err.find("No file descriptors available") != std::string::npos ||
                result.err.find("Too many open files") != std::string::npos)
        << "the cause must be named: " << result.err;
    EXPECT_FALSE(std::regex_search(result.err, std::regex("create directory '[^']*\\.app\\.vandolin'")))
        << "a mark is no directory: " << result.err;
    EXPECT_TRUE(listing(parent).empty()) << result.describe();
  }
}

// However many entries the parent holds, the leftovers of killed runs go:
// later runs' sweeps read every entry, and each removes a bounded number.
TEST_F(ExtractionDirectory, LeftoversAmongThousandsOfEntriesAreSweptWithinAFewRuns) {
  const std::string program = waitingProgram("{TEMP}/run-{PID}");
  const std::string parent = makeDir("tmp");
  for (int i = 0; i < 5000; ++i) writeFile(parent + "/entry-" + std::to_string(i), "");
  std::vector<std::string> leftovers;
  for (int i = 0; i < 5; ++i) {
    leftovers.push_back(parent + "/run-" + std::to_string(900000 + i));
    writeFile(leftovers.back() + "/data.txt", "left by a killed run");
    markAsRunsOwn(leftovers.back());
  }
  const auto before = listing(parent);
  int runs = 0;
  auto remaining = [&] {
    int count = 0;
    for (const std::string& leftover : leftovers) count += pathExists(leftover) ? 1 : 0;
    return count;
  };
  while (remaining() > 0 && runs < 3) {
    auto result = runProcess({program}, withEnv({{"TMPDIR", parent}, {"RELEASE", std::nullopt}}));
    ASSERT_EQ(result.exitCode(), 0) << result.describe();
    ++runs;
  }
  EXPECT_EQ(remaining(), 0) << "after " << runs << " runs";
  std::set<std::string> expected = before;
  for (const std::string& leftover : leftovers) {
    expected.erase(fs::path(leftover).filename());
    expected.erase("." + fs::path(leftover).filename().string() + ".vandolin");
  }
  EXPECT_EQ(listing(parent), expected);
}

// A killed program may have taken its own rights to its directory away: the
// sweep gives them back to the directory its mark names, and removes it.
TEST_F(ExtractionDirectory, ALeftoverWithoutRightsIsSwept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const std::string program = waitingProgram("{TEMP}/run-{PID}");
  const std::string parent = makeDir("tmp", 0700, 65534, 65534);
  const std::string leftover = parent + "/run-900000";
  writeFile(leftover + "/sub/data.txt", "left by a killed run");
  markAsRunsOwn(leftover);
  for (const std::string& path : {leftover, leftover + "/sub", leftover + "/sub/data.txt", parent + "/.run-900000.vandolin"}) {
    ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
  }
  chmod(leftover.c_str(), 0);
  std::vector<std::string> argv = asNobody;
  argv.push_back(program);
  auto result = runProcess(argv, withEnv({{"TMPDIR", parent}, {"RELEASE", std::nullopt}}));
  EXPECT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_TRUE(listing(parent).empty());
}

// Runs of one fixed name take the first free sibling: no number of them
// that a user could start runs out of names.
TEST_F(ExtractionDirectory, TwoHundredSimultaneousRunsOfOneNameAllSucceed) {
  const std::string program = waitingProgram("{TEMP}/app");
  const std::string parent = makeDir("tmp");
  const std::string release = scratch_ / "release";
  ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
  // Held open for reading and writing, the fifo never blocks a run's open,
  // and the lines written to it wait there for runs that are late to read.
  const int gate = open(release.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(gate, 0);
  std::vector<std::unique_ptr<Process>> runs;
  for (int i = 0; i < 200; ++i) {
    runs.push_back(std::make_unique<Process>(std::vector<std::string>{program},
                                             spawn({{"TMPDIR", parent}, {"RELEASE", release}}, 60)));
  }
  std::set<std::string> directories;
  for (auto& run : runs) {
    ASSERT_TRUE(run->waitForOutput("\n", 30)) << run->finish().describe();
    directories.insert(reportedDirectory(run->out()));
  }
  EXPECT_EQ(directories.size(), 200u) << "every run has a directory of its own";
  const std::string lines(runs.size(), '\n');
  EXPECT_EQ(write(gate, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  for (auto& run : runs) {
    auto result = run->finish();
    EXPECT_EQ(result.exitCode(), 0) << result.describe();
  }
  close(gate);
  EXPECT_TRUE(listing(parent).empty());
}

// A program that leaves a file system mounted in its tree: the removal
// never enters it, says so once, and removes everything else.
TEST_F(ExtractionDirectory, AMountInTheTreeIsLeftWithItsContents) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  if (runProcess({"unshare", "--mount", "true"}).exitCode() != 0) GTEST_SKIP() << "unshare --mount fails here";
  const std::string victim = makeDir("victim");
  writeFile(victim + "/precious.txt", "precious");
  writeFile(victim + "/sub/deeper.txt", "precious too");
  const auto kept = snapshot(victim);
  const std::string program = link({{"run",
                                     "#!/bin/sh\n"
                                     "dir=$(dirname \"$0\")\n"
                                     "mkdir \"$dir/a/mnt\" && mount --bind \"$VICTIM\" \"$dir/a/mnt\" || exit 77\n"
                                     "ls \"$dir/a/mnt\"\n",
                                     true},
                                    {"a/b/data.txt", "data"},
                                    {"z.txt", "data"}},
                                   "{TEMP}/app");
  const std::string parent = makeDir("tmp");
  auto result = runProcess({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                            "\"$0\"; rc=$?; find \"$TMPDIR\" | sort; exit $rc", program},
                           withEnv({{"TMPDIR", parent}, {"VICTIM", victim}}));
  if (result.exitCode() == 77) GTEST_SKIP() << "cannot bind-mount here: " << result.err;
  EXPECT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_EQ(result.err, testsupport::launcherLine(launchermessages::mountInTree, (parent + "/app/a/mnt").c_str()));
  // Seen inside the namespace before it ended: only the way to the mount
  // and the run's mark, which lets a later run try again, are left.
  EXPECT_EQ(result.out, "precious.txt\nsub\n" + parent + "\n" + parent + "/.app.vandolin\n" + parent + "/app\n" +
                            parent + "/app/a\n" + parent + "/app/a/mnt\n" + parent + "/app/a/mnt/precious.txt\n" +
                            parent + "/app/a/mnt/sub\n" + parent + "/app/a/mnt/sub/deeper.txt\n");
  EXPECT_EQ(snapshot(victim), kept);
}

}  // namespace
