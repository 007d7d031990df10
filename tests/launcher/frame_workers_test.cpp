// Attached data in frames, built here byte by byte rather than by the
// packer, unpacked by the launcher's threads in this process (so that a
// thread sanitizer sees them); and the removal of a tree on several threads,
// which never enters a mount.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "extraction_directory.h"
#include "frames.h"
#include "payload.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::pathExists;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

using testsupport::cutOffsets;
using testsupport::framedData;
using Entry = testsupport::FramedEntry;
constexpr uint64_t cutStep = testsupport::frameCutStep;

std::string pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>("abcdefgh"[(state >> 16) % 8]);
  }
  return bytes;
}

// Unpacks data into directory on at most threads threads, in a child:
// prints the program's path and the threads used.
testsupport::ProcessResult unpack(const std::string& data, const std::string& directory, unsigned threads) {
  return testsupport::runInChild([&] {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) _exit(3);
    limitExtractionThreads(threads);
    openPayloadStream(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    const char* program = extractPayload(fd, directory.c_str(), [] {});
    releasePayloadStream();
    std::printf("%s %u", program, extractionThreadCount());
  });
}

struct TreeCase {
  const char* name;
  std::vector<Entry> entries;
  // Cut points as (entry, offset into its contents), -1 for the record start.
  std::vector<std::pair<size_t, int64_t>> cuts;
};

std::vector<TreeCase> treeCases() {
  std::vector<TreeCase> cases;
  std::vector<Entry> small{{"run", 1, "#!/bin/sh\n"}};
  for (int i = 0; i < 300; ++i) {
    small.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i), 0, pattern(i * 37 % 2000, i)});
  }
  cases.push_back({"small_files_cut_at_records", small, {{60, -1}, {150, -1}, {151, -1}, {299, -1}}});
  cases.push_back({"one_file_over_several_frames",
                   {{"run", 1, "x"}, {"big/blob", 1, pattern(5 * cutStep + 77, 9)}, {"after", 0, "tail"}},
                   {{1, cutStep}, {1, 2 * cutStep}, {1, 3 * cutStep}, {1, 5 * cutStep}, {2, -1}}});
  cases.push_back({"links_beside_the_files_they_name",
                   {{"run", 1, "x"},
                    {"a", 2, "b"},
                    {"b/sub/deep/file", 0, pattern(3 * cutStep, 4)},
                    {"through", 2, "a/sub"},
                    {"b/sub/other", 1, pattern(1000, 5)}},
                   {{1, -1}, {2, cutStep}, {3, -1}, {4, -1}}});
  // Flag bits 2 to 7 ask for nothing, also on files that would look like
  // rooms for the run's directory, one of them cut across frames.
  std::string roomLike = "#!bin/sh -x";
  roomLike.resize(60, ' ');
  cases.push_back({"unassigned_flag_bits_set",
                   {{"run", 0xfd, roomLike + "\necho hi\n"},
                    {"bin/elf", 0xfd, "\x7f" "ELF" + pattern(3 * cutStep, 6)},
                    {"plain", 0xfc, "text"},
                    {"link", 0xfe, "plain"},
                    {"link-x", 0xff, "bin/elf"}},
                   {{1, cutStep}, {2, -1}, {3, -1}}});
  return cases;
}

// What a tree holds: names with contents, link targets and the owner's
// execute bit.
std::vector<std::string> describe(const std::string& root) {
  std::vector<std::string> lines;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(item.path(), root).string();
    if (item.is_symlink()) {
      lines.push_back(name + " -> " + fs::read_symlink(item.path()).string());
    } else if (item.is_regular_file()) {
      bool executable = (fs::status(item.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
      lines.push_back(name + (executable ? " x " : " - ") + readFile(item.path()));
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(FrameWorkers, HandBuiltFramesGiveTheSameTreeOnAnyNumberOfThreads) {
  for (const TreeCase& c : treeCases()) {
    SCOPED_TRACE(c.name);
    std::string data = framedData(c.entries, cutOffsets(c.entries, c.cuts));
    ScratchDir expected;
    for (const Entry& entry : c.entries) {
      std::string path = expected / entry.name;
      fs::create_directories(fs::path(path).parent_path());
      if (entry.flags & 2) {
        fs::create_symlink(entry.data, path);
      } else {
        writeFile(path, entry.data);
        chmod(path.c_str(), (entry.flags & 1) ? 0755 : 0644);
      }
    }
    // 0: the single decoder, which checks the index as it goes.
    for (unsigned threads : {0u, 1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      ScratchDir run;
      auto result = unpack(data, run.path(), threads);
      ASSERT_EQ(result.exitCode(), 0) << result.describe();
      EXPECT_EQ(result.out.substr(0, result.out.find(' ')), run / "run");
      unsigned frames = static_cast<unsigned>(c.cuts.size() + 1);
      unsigned used = std::stoul(result.out.substr(result.out.find(' ') + 1));
      EXPECT_LE(used, std::max(1u, std::min(threads, frames)));
      EXPECT_EQ(describe(run.path()), describe(expected.path()));
    }
  }
}

// Damage that only the frames' agreement with each other shows: each frame
// decodes, but what the index says of them is wrong.
TEST(FrameWorkers, AnIndexThatDisagreesWithTheFramesIsDamage) {
  TreeCase c = treeCases()[1];
  struct Damage {
    const char* name;
    void (*apply)(testsupport::FramePart& frame2);
  };
  for (Damage d : {Damage{"lead content offset one cut step on", [](auto& frame) { frame.leadContentOffset += cutStep; }},
                   Damage{"first record", [](auto& frame) { ++frame.firstRecord; }},
                   Damage{"lead entry", [](auto& frame) { ++frame.leadEntry; }}}) {
    SCOPED_TRACE(d.name);
    auto parts = testsupport::framedParts(c.entries, cutOffsets(c.entries, c.cuts));
    d.apply(parts[2]);
    std::string data = testsupport::framedDataFromParts(parts);
    for (unsigned threads : {0u, 1u, 4u}) {
      ScratchDir run;
      auto result = unpack(data, run.path(), threads);
      EXPECT_EQ(result.exitCode(), 2) << threads << " threads: " << result.describe();
      EXPECT_EQ(result.out, "Error, couldn't decode attached data.\n") << threads << " threads";
    }
  }
}

// Frames that each decode but lie (tests/support/frames.cpp): the single
// decoder and any number of threads refuse them alike, in the decode line.
TEST(FrameWorkers, LyingFramesAreDamageToTheSingleDecoderAndToAnyNumberOfThreads) {
  for (const testsupport::LyingFrames& fixture : testsupport::lyingFrameFixtures()) {
    SCOPED_TRACE(fixture.name);
    for (unsigned threads : {0u, 1u, 3u, 8u}) {
      ScratchDir run;
      auto result = unpack(fixture.data, run.path(), threads);
      EXPECT_EQ(result.exitCode(), 2) << threads << " threads: " << result.describe();
      EXPECT_EQ(result.out, "Error, couldn't decode attached data.\n") << threads << " threads";
    }
  }
}

// The whole life of a run's tree on several threads: files held as they are
// written, then the tree removed by a walk on as many threads while another
// closes the held files.
TEST(FrameWorkers, ATreeUnpackedAndRemovedOnThreadsLeavesNothing) {
  TreeCase c = treeCases()[0];
  std::string data = framedData(c.entries, cutOffsets(c.entries, c.cuts));
  ScratchDir scratch;
  std::string tree = scratch / "tree";
  fs::create_directory(tree);
  auto result = testsupport::runInChild([&] {
    holdFilesForRemoval();
    int parent = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    limitExtractionThreads(4);
    openPayloadStream(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    extractPayload(fd, tree.c_str(), [] {});
    releasePayloadStream();
    unsigned held = heldFileCount();
    std::printf("%u held, %d", held, purgeTreeReleasingHeldFiles(parent, "tree", dup(fd), tree.c_str()));
  });
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  // Held where the file system lets go of a held file's name; then every
  // file is.
  EXPECT_TRUE(result.out == "0 held, 0" || result.out == std::to_string(c.entries.size()) + " held, 0")
      << result.out;
  EXPECT_FALSE(pathExists(tree));
}

// The thread sanitizer starts a thread of its own with the first other one.
#ifdef __SANITIZE_THREAD__
constexpr size_t sanitizerThreads = 1;
#else
constexpr size_t sanitizerThreads = 0;
#endif

size_t threadsOfThisProcess() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A termination request served at the main thread's check point, as the
// launcher serves it: every thread stops and is gone before the tree is
// removed, whichever frame each was writing.
TEST(FrameWorkers, ATerminationRequestStopsEveryThreadBeforeTheRemoval) {
  TreeCase c = treeCases()[0];
  std::string data = framedData(c.entries, cutOffsets(c.entries, c.cuts));
  // The main thread passes a check point before each of its frame's 60
  // records and each piece.
  for (int servedAt : {1, 20, 55}) {
    SCOPED_TRACE(servedAt);
    ScratchDir scratch;
    std::string tree = scratch / "tree";
    fs::create_directory(tree);
    static int checks;
    static int stopAt;
    static const char* treePath;
    static size_t threadsBefore;
    checks = 0;
    stopAt = servedAt;
    treePath = tree.c_str();
    auto result = testsupport::runInChild([&] {
      int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      limitExtractionThreads(4);
      threadsBefore = threadsOfThisProcess();
      openPayloadStream(reinterpret_cast<const unsigned char*>(data.data()), data.size());
      extractPayload(fd, tree.c_str(), [] {
        if (++checks < stopAt) return;
        abandonExtraction();
        // A joined thread may still be listed while the kernel reaps it; one
        // still running would stay.
        for (int wait = 0; wait < 100 && threadsOfThisProcess() > threadsBefore + sanitizerThreads; ++wait) {
          usleep(10000);
        }
        std::printf("%zu more threads, %d", threadsOfThisProcess() - threadsBefore - sanitizerThreads,
                    purgeTree(treePath));
        std::fflush(stdout);
        _exit(2);
      });
      std::printf("never stopped");
    });
    EXPECT_EQ(result.exitCode(), 2) << result.describe();
    EXPECT_EQ(result.out, "0 more threads, 0");
    EXPECT_FALSE(pathExists(tree));
  }
}

// A tree of many directories, removed on four threads: all of it goes, and
// subtrees went to the other threads; and a file system mounted inside it is
// left whole, said once.
TEST(RemovalOnThreads, RemovesEverythingAndNeverEntersAMount) {
  ScratchDir scratch;
  std::string tree = scratch / "tree";
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 15; ++f) writeFile(tree + "/d" + std::to_string(d) + "/e/f" + std::to_string(f), "x");
  }
  auto result = testsupport::runInChild([&] {
    removeOnThreads(4);
    // The walk goes slowly until a subtree has gone to a helper, so that the
    // helpers are waiting before it is through: the hand-over is then certain
    // however late they start.
    setRemovalHooks({nullptr, nullptr, [](ino_t) {
                       static int paced;
                       if (removalHandOvers() == 0 && paced++ < 3000) usleep(1000);
                     }});
    int parent = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int removed = purgeOpenedTreeOnThreads(parent, "tree", fd, tree.c_str());
    std::printf("%d, %s", removed, removalHandOvers() > 0 ? "handed over" : "walked alone");
  });
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_EQ(result.out, "0, handed over");
  EXPECT_FALSE(pathExists(tree));

  std::string victim = scratch / "victim";
  writeFile(victim + "/keep.txt", "kept");
  for (int d = 0; d < 40; ++d) writeFile(tree + "/d" + std::to_string(d) + "/f", "x");
  fs::create_directories(tree + "/d17/mnt");
  result = testsupport::runInChild([&] {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 && unshare(CLONE_NEWNS) != 0) {
      std::printf("skip");
      return;
    }
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (mount(victim.c_str(), (tree + "/d17/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::printf("skip");
      return;
    }
    removeOnThreads(4);
    int parent = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int removed = purgeOpenedTreeOnThreads(parent, "tree", fd, tree.c_str());
    std::printf("%d %d %s", removed, errno, readFile(tree + "/d17/mnt/keep.txt").c_str());
  });
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  if (result.out == "skip") GTEST_SKIP() << "cannot bind-mount here";
  EXPECT_EQ(result.out, "-1 " + std::to_string(EXDEV) + " kept");
  EXPECT_EQ(result.err, testsupport::launcherLine(launchermessages::mountInTree, (tree + "/d17/mnt").c_str()));
  EXPECT_EQ(readFile(victim + "/keep.txt"), "kept");
  EXPECT_FALSE(pathExists(tree + "/d3")) << "the rest of the tree goes";
}

}  // namespace
