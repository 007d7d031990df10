// Programs packed with --reuse, seen from outside: later runs start from the
// kept tree without writing, concurrent first runs share one tree, a damaged
// tree is rebuilt without touching a program running in it, interrupted
// first runs leave nothing, and sweeps and `vandolin cache` remove only
// what no run holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

std::set<std::string> listing(const std::string& directory) {
  std::set<std::string> names;
  if (!fs::exists(directory)) return names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

// Says where it runs from, waits for $RELEASE when set, then reports the
// data file of the directory it started in (its working directory by then).
const char waitingScript[] =
    "#!/bin/sh\n"
    "cd \"$(dirname \"$0\")\" || exit 9\n"
    "echo \"ready $PWD\"\n"
    "if [ -n \"$RELEASE\" ]; then\n"
    "  while [ ! -e \"$RELEASE\" ]; do sleep 0.01; done\n"
    "fi\n"
    "echo \"data $(cat data.txt) $(cat more.txt)\"\n";


std::string markOf(const std::string& tree) { return "." + tree + ".vandolin.kept"; }

class KeptTree : public testing::Test {
 protected:
  // Packs the waiting script with two data files; the extra arguments come
  // after --reuse.
  std::string pack(const std::string& name, std::vector<std::string> extra = {}, const std::string& more = "more",
                   const std::vector<std::string>& reuse = {"--reuse"}) {
    const std::string app = scratch_ / ("app-" + name);
    writeFile(app + "/run", waitingScript, 0755);
    writeFile(app + "/data.txt", "data");
    writeFile(app + "/more.txt", more);
    fs::create_directories(app + "/lib");
    writeFile(app + "/lib/module.txt", "module");
    fs::create_symlink("module.txt", app + "/lib/alias");
    extra.insert(extra.begin(), reuse.begin(), reuse.end());
    extra.insert(extra.end(), {"--main", "run"});
    return packProgram(app, scratch_ / name, extra);
  }
  // The kept tree's name, as list reports it.
  static std::string treeOf(const std::string& program) {
    std::string out = runVandolin({"list", program}).out;
    size_t at = out.find("kept as ");
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return "";
    at += 8;
    return out.substr(at, out.find(',', at) - at);
  }
  RunOptions options(const std::string& release = "") const {
    RunOptions run;
    run.env = {{"XDG_CACHE_HOME", cache()}, {"RELEASE", release}};
    return run;
  }
  std::string cache() const { return scratch_ / "cache"; }
  std::string parent() const { return cache() + "/vandolin"; }
  ProcessResult run(const std::string& program) { return runProcess({program}, options()); }

  ScratchDir scratch_;
};

// Inode, size and times of everything below root and of root itself.
std::map<std::string, std::vector<long long>> stamps(const std::string& root) {
  std::map<std::string, std::vector<long long>> found;
  auto add = [&](const std::string& path, const std::string& key) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return;
    found[key] = {static_cast<long long>(info.st_ino), static_cast<long long>(info.st_size),
                  info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
  };
  add(root, ".");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    add(entry.path(), fs::relative(entry.path(), root));
  }
  return found;
}

TEST_F(KeptTree, LaterRunWritesNothingAndStartsTheProgram) {
  std::string program = pack("app");
  std::string tree = treeOf(program);
  ProcessResult first = run(program);
  ASSERT_EQ(first.exitCode(), 0) << first.describe();
  EXPECT_EQ(first.out, "ready " + parent() + "/" + tree + "\ndata data more\n");
  EXPECT_EQ(listing(parent()), (std::set<std::string>{tree, markOf(tree)}));
  auto before = stamps(parent() + "/" + tree);

  // The launcher alone, not the program it starts.
  const std::string trace = scratch_ / "trace";
  ProcessResult second = runProcess(
      {"strace", "-o", trace, "-e", "trace=openat,open,creat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,"
                                    "symlink,symlinkat,write,pwrite64,truncate,ftruncate", program},
      options());
  ASSERT_EQ(second.exitCode(), 0) << second.describe();
  EXPECT_EQ(second.out, first.out);
  std::string calls = readFile(trace);
  EXPECT_EQ(calls.find("O_CREAT"), std::string::npos) << calls;
  for (const char* call : {"mkdir", "rename", "unlink", "symlink", "write(", "pwrite", "truncate"}) {
    EXPECT_EQ(calls.find(call), std::string::npos) << call << "\n" << calls;
  }
  EXPECT_EQ(stamps(parent() + "/" + tree), before);
  EXPECT_EQ(listing(parent()), (std::set<std::string>{tree, markOf(tree)}));
}

TEST_F(KeptTree, SimultaneousFirstRunsShareOneTree) {
  std::string program = pack("app");
  std::string tree = treeOf(program);
  std::vector<std::unique_ptr<Process>> runs;
  for (int i = 0; i < 20; ++i) runs.push_back(std::make_unique<Process>(std::vector<std::string>{program}, options()));
  for (auto& process : runs) {
    ProcessResult result = process->finish();
    EXPECT_EQ(result.exitCode(), 0) << result.describe();
    EXPECT_EQ(result.out, "ready " + parent() + "/" + tree + "\ndata data more\n");
  }
  EXPECT_EQ(listing(parent()), (std::set<std::string>{tree, markOf(tree)}));
}

// What is damaged, how the tree is checked, and whether a start notices. A
// damaged tree that a program runs in stays as it is: the next run unpacks
// a tree of its own; once nobody holds it, a run replaces it.
TEST_F(KeptTree, DamagedTreeIsReplacedOnlyWhenNoRunHoldsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> reuse;
    std::function<void(const std::string& tree)> damage;
    bool noticed;
  };
  // A directory replaced by a link to a copy: the contents match, but whoever
  // may change the link's target would decide what the program runs.
  auto linkedDirectory = [this](const std::string& tree) {
    const std::string copy = scratch_ / ("copy-" + std::to_string(rand()));
    fs::copy(tree + "/lib", copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(tree + "/lib");
    fs::create_directory_symlink(copy, tree + "/lib");
  };
  const std::vector<Case> cases{
      {"file deleted", {"--reuse"}, [](const std::string& tree) { fs::remove(tree + "/more.txt"); }, true},
      {"file of another size", {"--reuse"}, [](const std::string& tree) { writeFile(tree + "/more.txt", "longer"); },
       true},
      {"link retargeted", {"--reuse"},
       [](const std::string& tree) {
         fs::remove(tree + "/lib/alias");
         fs::create_symlink("other.txt", tree + "/lib/alias");
       },
       true},
      {"same size, checked by size", {"--reuse"}, [](const std::string& tree) { writeFile(tree + "/more.txt", "MORE"); },
       false},
      {"same size, checked by contents", {"--reuse=verify"},
       [](const std::string& tree) { writeFile(tree + "/more.txt", "MORE"); }, true},
      {"a file the program added", {"--reuse=verify"},
       [](const std::string& tree) { writeFile(tree + "/lib/__pycache__/module.pyc", "cache"); }, false},
      {"directory linked to a copy, checked by size", {"--reuse"}, linkedDirectory, true},
      {"directory linked to a copy, checked by contents", {"--reuse=verify"}, linkedDirectory, true},
  };
  int index = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::string program = pack("app" + std::to_string(index++), {}, "more", test.reuse);
    std::string tree = treeOf(program);
    const std::string release = scratch_ / ("release" + std::to_string(index));
    Process holder({program}, options(release));
    ASSERT_TRUE(holder.waitForOutput("ready", 20)) << holder.out();
    test.damage(parent() + "/" + tree);
    const auto damaged = snapshotTree(parent() + "/" + tree);

    ProcessResult next = run(program);
    ASSERT_EQ(next.exitCode(), 0) << next.describe();
    EXPECT_EQ(listing(parent()), (std::set<std::string>{tree, markOf(tree)}));
    if (test.noticed) {
      EXPECT_TRUE(next.out.starts_with("ready " + parent() + "/") && !next.out.starts_with("ready " + parent() + "/" + tree))
          << next.out;
      EXPECT_TRUE(next.out.ends_with("\ndata data more\n")) << next.out;
      EXPECT_EQ(snapshotTree(parent() + "/" + tree), damaged) << "a held tree must stay as it is";
    } else {
      EXPECT_EQ(next.out, "ready " + parent() + "/" + tree + "\ndata data " + readFile(parent() + "/" + tree + "/more.txt") + "\n");
    }
    // The holder finishes in the tree it started in.
    writeFile(release, "");
    ProcessResult held = holder.finish();
    EXPECT_EQ(held.exitCode(), 0) << held.describe();
    EXPECT_NE(held.out.find("data data "), std::string::npos) << held.out;
    // Nobody holds it now: the next run replaces a damaged tree and uses it.
    ProcessResult after = run(program);
    ASSERT_EQ(after.exitCode(), 0) << after.describe();
    EXPECT_EQ(after.out, "ready " + parent() + "/" + tree + "\ndata data " + readFile(parent() + "/" + tree + "/more.txt") + "\n");
    if (test.noticed) {
      EXPECT_EQ(readFile(parent() + "/" + tree + "/more.txt"), "more");
    }
    EXPECT_EQ(listing(parent()), (std::set<std::string>{tree, markOf(tree)}));
    if (test.noticed) {
      EXPECT_EQ(run(program).out, after.out) << "the replaced tree is kept";
    }
    fs::remove_all(parent());
  }
}

// While a sweep or `cache clean` holds a tree's mark to remove it, a run
// waits a moment, then unpacks a tree of its own: it never fails for it.
TEST_F(KeptTree, ARunDuringTheTreesRemovalSucceeds) {
  std::string program = pack("app");
  std::string tree = treeOf(program);
  ASSERT_EQ(run(program).exitCode(), 0);
  int cleaner = open((parent() + "/" + markOf(tree)).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cleaner, 0);
  ASSERT_EQ(flock(cleaner, LOCK_EX | LOCK_NB), 0);
  ProcessResult during = run(program);
  close(cleaner);
  EXPECT_EQ(during.exitCode(), 0) << during.describe();
  EXPECT_TRUE(during.out.ends_with("\ndata data more\n")) << during.out;
  EXPECT_EQ(listing(parent()), (std::set<std::string>{tree, markOf(tree)}));
}

TEST_F(KeptTree, InterruptedFirstExtractionLeavesNothingAfterTheNextRun) {
  const std::string app = scratch_ / "big";
  writeFile(app + "/run", waitingScript, 0755);
  writeFile(app + "/data.txt", "data");
  writeFile(app + "/more.txt", "more");
  writeFile(app + "/zz-large.bin", randomBytes(96u << 20, 7));
  std::string program = packProgram(app, scratch_ / "big-program", {"--reuse", "--main", "run", "--level", "1"});
  std::string tree = treeOf(program);
  for (int signalNumber : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signalNumber));
    Process first({program}, options());
    // Its first entry, so that the extraction has begun and a termination
    // request is served (kills at earlier moments: killed_runs_test).
    ASSERT_TRUE(waitForPath(parent() + "/" + std::to_string(first.pid()) + "/run", 20));
    kill(first.pid(), signalNumber);
    ProcessResult ended = first.finish();
    EXPECT_EQ(ended.out, "");
    if (signalNumber == SIGTERM) {
      EXPECT_EQ(ended.exitCode(), 2) << ended.describe();
      EXPECT_EQ(listing(parent()), std::set<std::string>{});
    }
    ProcessResult next = run(program);
    ASSERT_EQ(next.exitCode(), 0) << next.describe();
    EXPECT_EQ(listing(parent()), (std::set<std::string>{tree, markOf(tree)}));
    fs::remove_all(parent());
  }
}

// Sets a file's times back by days, as touch -d does.
void ageBy(const std::string& path, int days) {
  ProcessResult touched = runProcess({"touch", "-h", "-d", std::to_string(days) + " days ago", path});
  ASSERT_EQ(touched.exitCode(), 0) << touched.describe();
}

TEST_F(KeptTree, SweepRemovesTreesUnusedTooLongThatNoRunHolds) {
  std::string stale = pack("stale", {"--reuse-keep-days", "3"});
  std::string held = pack("held", {"--reuse-keep-days", "3"});
  std::string forever = pack("forever", {"--reuse-keep-days", "0"});
  std::string recent = pack("recent", {"--reuse-keep-days", "3"});
  std::string sweeper = pack("sweeper");
  for (const std::string& program : {stale, forever, recent}) ASSERT_EQ(run(program).exitCode(), 0);
  const std::string release = scratch_ / "release";
  // A run in progress holds its tree however old its last use.
  Process holder({held}, options(release));
  ASSERT_TRUE(holder.waitForOutput("ready", 20)) << holder.out();
  for (const std::string& program : {stale, held, forever}) ageBy(parent() + "/" + markOf(treeOf(program)), 4);
  ageBy(parent() + "/" + markOf(treeOf(recent)), 2);
  fs::create_directories(parent() + "/unmarked");
  ageBy(parent() + "/unmarked", 30);

  ASSERT_EQ(run(sweeper).exitCode(), 0);
  std::set<std::string> expected{"unmarked"};
  for (const std::string& program : {held, forever, recent, sweeper}) {
    expected.insert(treeOf(program));
    expected.insert(markOf(treeOf(program)));
  }
  EXPECT_EQ(listing(parent()), expected);
  writeFile(release, "");
  EXPECT_EQ(holder.finish().exitCode(), 0);
}

TEST_F(KeptTree, CacheListsAndCleansOnlyWhatNoRunHolds) {
  std::string fresh = pack("fresh");
  std::string stale = pack("stale");
  std::string held = pack("held");
  for (const std::string& program : {fresh, stale}) ASSERT_EQ(run(program).exitCode(), 0);
  const std::string release = scratch_ / "release";
  Process holder({held}, options(release));
  ASSERT_TRUE(holder.waitForOutput("ready", 20)) << holder.out();
  ageBy(parent() + "/" + markOf(treeOf(stale)), 10);
  // A killed run's leftover, and entries no run made.
  writeFile(parent() + "/4242/file", "left");
  markAsRunsOwn(parent() + "/4242");
  writeFile(parent() + "/foreign/keep.txt", "precious");
  writeFile(parent() + "/loose-file", "precious");
  const std::string other = "other-0123456789abcdef";
  writeFile(parent() + "/" + other + "/keep.txt", "precious");
  writeFile(parent() + "/" + markOf(other), "1\n");
  for (const std::string& name : {other, markOf(other)}) {
    ASSERT_EQ(lchown((parent() + "/" + name).c_str(), 65534, 65534), 0);
  }

  ProcessResult empty = runVandolin({"cache", scratch_.path()});
  EXPECT_EQ(empty.out, "No kept trees in " + scratch_.path() + ".\n") << "an empty table would not tell";
  ProcessResult readable = runVandolin({"cache", parent()});
  EXPECT_NE(readable.out.find(" SIZE "), std::string::npos) << readable.out;
  EXPECT_NE(readable.out.find(" bytes  "), std::string::npos) << "sizes read as in list: " << readable.out;
  ProcessResult listed = runVandolin({"cache", "--bytes", parent()});
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = listed.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(listed.out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 4u) << listed.out;
  EXPECT_EQ(lines[0].substr(0, 7), "PROGRAM");
  EXPECT_TRUE(lines[1].starts_with("fresh ") && lines[1].ends_with(treeOf(fresh))) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("held ") && lines[2].ends_with(treeOf(held) + "  (in use)")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("stale ") && lines[3].ends_with(treeOf(stale))) << lines[3];
  // Size: run (the script), data, more, module: the link is no file.
  std::string size = std::to_string(sizeof waitingScript - 1 + 4 + 4 + 6);
  EXPECT_NE(lines[1].find(" " + size + "  "), std::string::npos) << lines[1];

  std::set<std::string> untouched{"foreign", "loose-file", other, markOf(other), treeOf(held),
                                  markOf(treeOf(held))};
  runVandolin({"cache", "clean", "--older-than", "5", parent()});
  std::set<std::string> expected = untouched;
  expected.insert({treeOf(fresh), markOf(treeOf(fresh))});
  EXPECT_EQ(listing(parent()), expected);

  runVandolin({"cache", "clean", parent()});
  EXPECT_EQ(listing(parent()), untouched);
  EXPECT_EQ(readFile(parent() + "/foreign/keep.txt"), "precious");
  writeFile(release, "");
  EXPECT_EQ(holder.finish().exitCode(), 0);
}

// A user without a usable home (a service's) keeps its trees in the
// temporary fallback place; `vandolin cache` looks there by itself, and
// `cache clean` removes them.
TEST_F(KeptTree, CacheWithoutAHomeLooksWhereTheRunsWent) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  std::string program = pack("service");
  const std::string temp = scratch_ / "tmp";
  fs::create_directories(temp);
  fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(temp, fs::perms::all | fs::perms::sticky_bit);
  RunOptions service;
  service.env = {{"HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}, {"TMPDIR", temp}};
  service.user = 65534;  // nobody, whose home in /etc/passwd is /nonexistent
  ProcessResult ran = runProcess({program}, service);
  ASSERT_EQ(ran.exitCode(), 0) << ran.describe();
  const std::string place = temp + "/vandolin-65534";
  ASSERT_EQ(listing(place).count(treeOf(program)), 1u) << "the run did not fall back to " << place;

  for (const char* home : {"", "/nonexistent"}) {
    SCOPED_TRACE(home);
    RunOptions cache = service;
    if (home[0] != '\0') cache.env["HOME"] = home;
    ProcessResult listed = runProcess({vandolinBinary(), "cache"}, cache);
    EXPECT_EQ(listed.exitCode(), 0) << listed.describe();
    EXPECT_NE(listed.out.find("service "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(treeOf(program)), std::string::npos) << listed.out;
  }
  ProcessResult cleaned = runProcess({vandolinBinary(), "cache", "clean"}, service);
  EXPECT_EQ(cleaned.exitCode(), 0) << cleaned.describe();
  EXPECT_NE(cleaned.out.find("removed " + treeOf(program) + " (kept tree, "), std::string::npos) << cleaned.out;
  EXPECT_EQ(listing(place), std::set<std::string>{});
}

}  // namespace
