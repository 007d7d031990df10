// Removal of a directory tree, links never followed.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extraction_directory.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::pathExists;
using testsupport::ScratchDir;
using testsupport::writeFile;

TEST(PurgeTree, MissingPathFails) {
  ScratchDir scratch;
  EXPECT_EQ(purgeTree((scratch / "missing").c_str()), -1);
  EXPECT_TRUE(pathExists(scratch.path()));
}

TEST(PurgeTree, RemovesEmptyDirectory) {
  ScratchDir scratch;
  fs::create_directory(scratch / "empty");
  EXPECT_EQ(purgeTree((scratch / "empty").c_str()), 0);
  EXPECT_FALSE(pathExists(scratch / "empty"));
}

TEST(PurgeTree, RemovesNestedTreeWithOddNamesAndDanglingLink) {
  ScratchDir scratch;
  std::string tree = scratch / "tree";
  writeFile(tree + "/a/b/c/deep.txt", "deep");
  writeFile(tree + "/a/sibling", "");
  writeFile(tree + "/name with\nnewline \xff\xfe", "bytes");
  fs::create_directory(tree + "/empty");
  fs::create_symlink("/nonexistent/target", tree + "/a/dangling");
  // A link to a directory inside the tree: the link goes, the directory goes
  // in its own place.
  fs::create_directory_symlink(tree + "/a/b", tree + "/link-to-b");
  ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);

  EXPECT_EQ(purgeTree(tree.c_str()), 0);
  EXPECT_FALSE(pathExists(tree));
}

TEST(PurgeTree, LinkToOutsideDirectoryIsRemovedAloneKeepingItsTarget) {
  ScratchDir scratch;
  std::string outside = scratch / "outside";
  writeFile(outside + "/keep.txt", "kept");
  writeFile(outside + "/sub/keep2.txt", "kept too");
  std::string tree = scratch / "tree";
  fs::create_directories(tree + "/inner");
  fs::create_directory_symlink(outside, tree + "/link");
  fs::create_directory_symlink(outside, tree + "/inner/link");
  // The fixture can catch the fault: the files are reachable through the links.
  ASSERT_EQ(testsupport::readFile(tree + "/link/keep.txt"), "kept");
  ASSERT_EQ(testsupport::readFile(tree + "/inner/link/sub/keep2.txt"), "kept too");

  EXPECT_EQ(purgeTree(tree.c_str()), 0);
  EXPECT_FALSE(pathExists(tree));
  EXPECT_EQ(testsupport::readFile(outside + "/keep.txt"), "kept");
  EXPECT_EQ(testsupport::readFile(outside + "/sub/keep2.txt"), "kept too");
}

size_t openDescriptorCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Whether files below path can be held: only on some local file systems.
bool holdsBelow(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  holdFilesForRemoval();
  bool holds = startHoldingFiles(fd);
  close(fd);
  return holds;
}

// Holds every regular file below tree, as the extraction's writer does.
void holdTree(const std::string& tree) {
  if (!holdsBelow(tree)) return;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    int parent = open(entry.path().parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    int file = open(entry.path().c_str(), O_RDONLY);
    ASSERT_GE(parent, 0);
    ASSERT_GE(file, 0);
    holdWrittenFile(parent, entry.path().filename().c_str(), file);
    close(file);
    close(parent);
  }
}

int purgeReleasing(const std::string& path) {
  int parent = open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  int tree = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  int result = purgeTreeReleasingHeldFiles(parent, fs::path(path).filename().c_str(), tree, nullptr);
  close(parent);
  return result;
}

// Held files go with the tree, and every reference is closed: also those
// whose names the walk never removes, because the program moved the file
// out of the tree or put another in its place, and those of several names.
TEST(HeldFiles, AllClosedAndTheTreeGone) {
  ScratchDir scratch;
  if (!holdsBelow(scratch.path())) GTEST_SKIP() << "no files are held on this file system";
  std::string tree = scratch / "tree";
  for (int i = 0; i < 300; ++i) writeFile(tree + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "x");
  writeFile(tree + "/moved", "moved out");
  writeFile(tree + "/replaced", "old");
  fs::create_symlink("d0", tree + "/link");
  writeFile(tree + "/linked", "x");
  size_t before = openDescriptorCount();
  holdTree(tree);
  ASSERT_EQ(heldFileCount(), 303u);
  EXPECT_EQ(openDescriptorCount(), before + 303);
  fs::rename(tree + "/moved", scratch / "moved");
  fs::rename(tree + "/d1/f1", tree + "/replaced");
  // One file of many names: more names than could be held.
  for (int i = 0; i < 9000; ++i) fs::create_hard_link(tree + "/linked", tree + "/d2/linked" + std::to_string(i));

  EXPECT_EQ(purgeReleasing(tree), 0);
  EXPECT_FALSE(pathExists(tree));
  EXPECT_EQ(testsupport::readFile(scratch / "moved"), "moved out");
  EXPECT_EQ(heldFileCount(), 0u);
  EXPECT_EQ(openDescriptorCount(), before);
}

// The held files leave the launcher descriptors of its own under the limit.
TEST(HeldFiles, HoldingLeavesAReserveBelowTheDescriptorLimit) {
  ScratchDir scratch;
  if (!holdsBelow(scratch.path())) GTEST_SKIP() << "no files are held on this file system";
  std::string tree = scratch / "tree";
  for (int i = 0; i < 100; ++i) writeFile(tree + "/f" + std::to_string(i), "x");
  struct Case {
    rlim_t limit;
    unsigned held;
  };
  for (Case c : {Case{256, 0}, Case{300, 44}, Case{1024, 100}}) {
    testsupport::ProcessResult result = testsupport::runInChild([&] {
      rlimit limit;
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = c.limit;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
      holdTree(tree);
      std::printf("%u", heldFileCount());
    });
    ASSERT_EQ(result.exitCode(), 0) << result.describe();
    EXPECT_EQ(result.out, std::to_string(c.held)) << "limit " << c.limit;
  }
}

// Network and FUSE file systems keep a held file under a hidden name in its
// directory once its name is removed, and the directory would stay: files
// are held only on local file systems known to drop the name. A ramfs, which
// a new user namespace may mount, stands for one that is not known.
TEST(HeldFiles, NoneHeldOnAnUnknownFileSystem) {
  ScratchDir scratch;
  if (!holdsBelow(scratch.path())) GTEST_SKIP() << "no files are held on this file system";
  std::string mountPoint = scratch / "ramfs";
  fs::create_directory(mountPoint);
  testsupport::ProcessResult result = testsupport::runInChild([&] {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
        mount("none", mountPoint.c_str(), "ramfs", 0, nullptr) != 0) {
      std::printf("skip");
      return;
    }
    std::printf("%s", holdsBelow(mountPoint) ? "held" : "not held");
  });
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  if (result.out == "skip") GTEST_SKIP() << "cannot mount a ramfs in a user namespace here";
  EXPECT_EQ(result.out, "not held");
}

// Permission failures need an unprivileged user (the tests may run as root).
class PurgeAsNobody : public ::testing::Test {
 protected:
  void SetUp() override {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    if (geteuid() != 0 && geteuid() != uid_) GTEST_SKIP() << "needs root to become nobody";
    // nobody may pass through the scratch dir; "world" stays root's, so
    // nobody cannot remove what stands directly in it.
    chmod(scratch.path().c_str(), 0755);
    world = scratch / "world";
    fs::create_directory(world);
    chmod(world.c_str(), 0755);
  }
  // Hands path and everything below to nobody.
  void giveToNobody(const std::string& path) {
    ASSERT_EQ(lchown(path.c_str(), uid_, gid_), 0);
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      ASSERT_EQ(lchown(entry.path().c_str(), uid_, gid_), 0);
    }
  }
  // purgeTree(path) as nobody, in a child; its result. With held, the
  // files are held first and the removal closes them.
  int purgeAsNobody(const std::string& path, bool held = false) {
    testsupport::ProcessResult result = testsupport::runInChild([&] {
      if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(3);
      if (held) holdTree(path);
      if (held && heldFileCount() == 0) _exit(4);
      std::printf("%d", held ? purgeReleasing(path) : purgeTree(path.c_str()));
    });
    EXPECT_EQ(result.exitCode(), 0) << result.describe();
    return std::atoi(result.out.c_str());
  }

  void walkStopsAtTheLockedEntry(bool held);

  ScratchDir scratch;
  std::string world;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A file in a directory of another user's stops the walk: entries before it
// in the walk are gone, the rest stays, and so does every directory on the
// way up; held or not, the files that stay keep their contents.
TEST_F(PurgeAsNobody, EntryThatCannotBeRemovedStopsTheWalk) {
  for (bool held : {false, true}) {
    if (held && !holdsBelow(world)) continue;  // no files are held on this file system
    SCOPED_TRACE(held ? "held" : "not held");
    walkStopsAtTheLockedEntry(held);
  }
}

void PurgeAsNobody::walkStopsAtTheLockedEntry(bool held) {
  std::string tree = world + "/tree";
  fs::remove_all(tree);
  writeFile(tree + "/locked/stuck.txt", "stuck");
  for (int i = 0; i < 20; ++i) writeFile(tree + "/file" + std::to_string(i), "x");
  giveToNobody(tree);
  ASSERT_EQ(lchown((tree + "/locked").c_str(), 0, 0), 0);
  chmod((tree + "/locked").c_str(), 0755);

  // The order in which the walk meets the entries.
  std::vector<std::string> order;
  DIR* directory = opendir(tree.c_str());
  ASSERT_NE(directory, nullptr);
  while (const dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") order.push_back(name);
  }
  closedir(directory);

  EXPECT_EQ(purgeAsNobody(tree, held), -1);
  EXPECT_TRUE(pathExists(tree + "/locked/stuck.txt"));
  bool beforeFailure = true;
  for (const std::string& name : order) {
    if (name == "locked") {
      beforeFailure = false;
      continue;
    }
    EXPECT_EQ(pathExists(tree + "/" + name), !beforeFailure) << name;
    if (!beforeFailure) {
      EXPECT_EQ(testsupport::readFile(tree + "/" + name), "x") << name;
    }
  }
}

// rmdir of the top fails (its parent is not nobody's): still success, and the
// tree is empty.
TEST_F(PurgeAsNobody, FailedRemovalOfTheTopIsNotAFailure) {
  std::string tree = world + "/tree";
  writeFile(tree + "/sub/file", "x");
  giveToNobody(tree);

  EXPECT_EQ(purgeAsNobody(tree), 0);
  EXPECT_TRUE(pathExists(tree));
  EXPECT_TRUE(fs::is_empty(tree));
}

// The program took its own write permission away from directories of its
// tree: the owner gives it back, and the tree still goes.
TEST_F(PurgeAsNobody, ReadOnlyDirectoriesOfTheOwnerAreRemoved) {
  std::string tree = world + "/tree";
  writeFile(tree + "/read-only/file", "x");
  writeFile(tree + "/no-access/deeper/file", "x");
  giveToNobody(tree);
  chmod((tree + "/read-only").c_str(), 0555);
  chmod((tree + "/no-access/deeper").c_str(), 0500);
  chmod((tree + "/no-access").c_str(), 0000);

  EXPECT_EQ(purgeAsNobody(tree), 0);
  EXPECT_FALSE(pathExists(tree + "/read-only"));
  EXPECT_FALSE(pathExists(tree + "/no-access"));
}

}  // namespace
