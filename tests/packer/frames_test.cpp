// Attached data in independent frames: cut at records and inside large
// files, every tree comes back byte for byte from a run on any number of
// threads and from extract; data of one frame written before frames existed
// still runs and lists; damage in one frame, or in the index, is refused in
// one line; and a termination request while several threads unpack leaves
// nothing.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "attached_codec.h"
#include "frames.h"
#include "process.h"

namespace {

using testsupport::packProgram;
using testsupport::randomBytes;
using testsupport::readFile;
using testsupport::runProcess;
using testsupport::ScratchDir;
using testsupport::snapshotTree;
using testsupport::writeFile;

constexpr const char* smallestFrames = "262144";

// The data's fields, read and changed through the format's own codec.
const unsigned char* bytesOf(const std::string& data, size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(data.data() + at);
}

uint64_t trailerOf(const std::string& bytes, size_t end) {
  return attachedformat::readTrailer(bytesOf(bytes, end - attachedformat::trailerSize));
}

void setTrailer(std::string& data) {
  attachedformat::writeTrailer(reinterpret_cast<unsigned char*>(data.data() + data.size() - attachedformat::trailerSize),
                               data.size() - attachedformat::trailerSize);
}

attachedformat::FrameRecord frameRecord(const std::string& data, size_t frame) {
  return attachedformat::readFrameRecord(bytesOf(data, attachedformat::headerSize + attachedformat::frameRecordPlace(frame)));
}

// Changes frame's record in the index through change.
template <class Change>
void changeFrameRecord(std::string& data, size_t frame, Change change) {
  attachedformat::FrameRecord record = frameRecord(data, frame);
  change(record);
  attachedformat::writeFrameRecord(
      reinterpret_cast<unsigned char*>(data.data() + attachedformat::headerSize + attachedformat::frameRecordPlace(frame)),
      record);
}

// The attached data inside a packed program: the "ZQV" whose trailer, as
// long a way on as list says, names it.
std::string attachedData(const std::string& program) {
  std::string bytes = readFile(program);
  std::string json = testsupport::runVandolin({"list", "--json", program}).out;
  size_t field = json.find("\"compressed_bytes\": ");
  EXPECT_NE(field, std::string::npos) << json;
  uint64_t length = 3 + std::stoull(json.substr(field + 20)) + 8;
  for (size_t at = bytes.find("ZQV"); at != std::string::npos; at = bytes.find("ZQV", at + 1)) {
    if (at + length <= bytes.size() && trailerOf(bytes, at + length) == length - 8) {
      return bytes.substr(at, length);
    }
  }
  ADD_FAILURE() << "no attached data in " << program;
  return {};
}

// The entry stream as a plain sequential decoder sees the data: frame after
// frame, the skippable index passed over.
std::string decodeSequentially(const std::string& data) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_inBuffer in{data.data() + 3, data.size() - 11, 0};
  std::string out;
  std::vector<char> block(ZSTD_DStreamOutSize());
  while (in.pos < in.size) {
    ZSTD_outBuffer buffer{block.data(), block.size(), 0};
    size_t result = ZSTD_decompressStream(context, &buffer, &in);
    if (ZSTD_isError(result)) {
      ADD_FAILURE() << ZSTD_getErrorName(result);
      break;
    }
    out.append(block.data(), buffer.pos);
  }
  ZSTD_freeDCtx(context);
  return out;
}

uint64_t frameCount(const std::string& data) {
  // A skippable frame with the index, or one zstd frame.
  const unsigned char* frames = bytesOf(data, attachedformat::headerSize);
  uint64_t length = data.size() - attachedformat::headerSize;
  if (!attachedformat::beginsWithIndex(frames, length)) return 1;
  return attachedformat::readIndexHead(frames, length).value.frameCount;
}

// The unpacked tree a run keeps with VANDOLIN_DEBUG, and how the run went.
struct KeptRun {
  testsupport::ProcessResult result;
  std::string tree;
  // From "unpacked F frames on T threads"; -1 when the run did not say.
  int frames = -1;
  int threads = -1;
};

KeptRun runKeepingTree(const std::string& program, const std::string& cache, testsupport::RunOptions options = {}) {
  options.env["XDG_CACHE_HOME"] = cache;
  options.env["VANDOLIN_DEBUG"] = "1";
  KeptRun run;
  run.result = runProcess({program}, options);
  const std::string said = "vandolin: unpacked to '";
  size_t at = run.result.err.find(said);
  if (at != std::string::npos) {
    at += said.size();
    run.tree = run.result.err.substr(at, run.result.err.find('\'', at) - at);
  }
  std::smatch counts;
  const std::regex countsLine("(^|\n)vandolin: unpacked (\\d+) frames? on (\\d+) threads?\n");
  if (std::regex_search(run.result.err, counts, countsLine)) {
    run.frames = std::stoi(counts[2]);
    run.threads = std::stoi(counts[3]);
  }
  return run;
}

// How many threads a run started from this test may use: its processors,
// bounded by its cgroup's CPU quota. A quota of a fraction of a processor
// leaves the rounding to the launcher, hence a range.
struct ProcessorRange {
  int fewest;
  int most;
};

std::optional<double> cpuQuota() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line, v2, v1;
  while (std::getline(groups, line)) {
    if (line.rfind("0::", 0) == 0) v2 = line.substr(3);
    std::regex cpuLine("^\\d+:([^:]*,)?cpu(,[^:]*)?:(.*)$");
    std::smatch match;
    if (std::regex_match(line, match, cpuLine)) v1 = match[3];
  }
  // Inside a container the file may name the group as the host sees it.
  for (const std::string& path : {"/sys/fs/cgroup" + v2 + "/cpu.max", std::string("/sys/fs/cgroup/cpu.max")}) {
    std::ifstream file(path);
    std::string quota, period;
    if (file >> quota >> period) {
      return quota == "max" ? std::nullopt : std::optional(std::stod(quota) / std::stod(period));
    }
  }
  for (const std::string& dir : {"/sys/fs/cgroup/cpu" + v1, std::string("/sys/fs/cgroup/cpu")}) {
    std::ifstream quotaFile(dir + "/cpu.cfs_quota_us"), periodFile(dir + "/cpu.cfs_period_us");
    double quota, period;
    if (quotaFile >> quota && periodFile >> period) return quota <= 0 ? std::nullopt : std::optional(quota / period);
  }
  return std::nullopt;
}

ProcessorRange usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) ADD_FAILURE() << "sched_getaffinity";
  int processors = CPU_COUNT(&set);
  ProcessorRange range{processors, processors};
  if (std::optional<double> quota = cpuQuota()) {
    range.fewest = std::clamp(static_cast<int>(std::floor(*quota)), 1, processors);
    range.most = std::clamp(static_cast<int>(std::ceil(*quota)), 1, processors);
  }
  return range;
}

int firstProcessor() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) ADD_FAILURE() << "sched_getaffinity";
  for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
    if (CPU_ISSET(processor, &set)) return processor;
  }
  return 0;
}

struct TreeCase {
  const char* name;
  void (*make)(const std::string& app);
  bool severalFrames;
  const char* frameSize = smallestFrames;
};

void mainProgram(const std::string& app) { writeFile(app + "/run", "#!/bin/sh\nexit 0\n", 0755); }

const TreeCase treeCases[] = {
    {"one_tiny_file", [](const std::string& app) { mainProgram(app); }, false},
    {"thousands_of_small_files",
     [](const std::string& app) {
       mainProgram(app);
       for (int i = 0; i < 3000; ++i) {
         writeFile(app + "/d" + std::to_string(i % 37) + "/f" + std::to_string(i),
                   randomBytes(static_cast<size_t>(40 + i % 500), static_cast<uint64_t>(i)), i % 7 == 0 ? 0755 : 0644);
       }
     },
     true},
    {"one_file_larger_than_several_frames",
     [](const std::string& app) {
       mainProgram(app);
       writeFile(app + "/big.bin", randomBytes(1700000, 7));
     },
     true},
    {"deep_directories",
     [](const std::string& app) {
       mainProgram(app);
       std::string dir = app;
       for (int depth = 0; depth < 60; ++depth) {
         dir += "/level" + std::to_string(depth);
         writeFile(dir + "/file", randomBytes(static_cast<size_t>(9000 + depth * 1000), static_cast<uint64_t>(depth)),
                   0644);
       }
     },
     true},
    {"links_around_large_files",
     [](const std::string& app) {
       mainProgram(app);
       writeFile(app + "/a/first.bin", randomBytes(600000, 1));
       ASSERT_EQ(symlink("first.bin", (app + "/a/to-first").c_str()), 0);
       ASSERT_EQ(symlink("../a", (app + "/b-dir-link").c_str()), 0);
       writeFile(app + "/c/second.bin", randomBytes(700000, 2), 0755);
       ASSERT_EQ(symlink("nowhere", (app + "/c/dangling").c_str()), 0);
       ASSERT_EQ(symlink("/etc/hostname", (app + "/c/absolute").c_str()), 0);
       writeFile(app + "/c/small", "small");
     },
     true},
    // Links to directories that only later frames create or fill, beside
    // names that begin like the link's: a thread must not write through a
    // link, nor take "ab/" for "a/".
    {"links_to_directories_other_frames_fill",
     [](const std::string& app) {
       mainProgram(app);
       ASSERT_EQ(symlink("b", (app + "/a").c_str()), 0);
       writeFile(app + "/ab/next-to-the-link", "ab");
       writeFile(app + "/b/big.bin", randomBytes(900000, 4), 0755);
       for (int i = 0; i < 300; ++i) {
         writeFile(app + "/b/sub/f" + std::to_string(i), randomBytes(2000, static_cast<uint64_t>(100 + i)),
                   i % 2 == 0 ? 0755 : 0644);
       }
       ASSERT_EQ(symlink("a/sub", (app + "/through-a-link").c_str()), 0);
       ASSERT_EQ(symlink("../../a/sub/f1", (app + "/b/sub/sibling").c_str()), 0);
       writeFile(app + "/z/last.bin", randomBytes(600000, 5), 0755);
     },
     true},
    // Frames that do not compress, larger than the piece of the program's
    // file a thread reads at once: decoding goes on across the reads.
    {"frames_larger_than_one_read",
     [](const std::string& app) {
       mainProgram(app);
       writeFile(app + "/noise.bin", randomBytes(3500000, 12));
       for (int i = 0; i < 40; ++i) writeFile(app + "/s/f" + std::to_string(i), randomBytes(30000, 200 + i));
     },
     true, "1048576"},
};

class FramedTree : public testing::TestWithParam<TreeCase> {};

TEST_P(FramedTree, RunAndExtractGiveTheSameTreeAsOneFrame) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  GetParam().make(app);
  std::string framed =
      packProgram(app, scratch / "framed", {"--main", "run", "--level", "1", "--frame-size", GetParam().frameSize});
  std::string single =
      packProgram(app, scratch / "single", {"--main", "run", "--level", "1", "--frame-size", "1073741824"});

  std::string data = attachedData(framed);
  std::string oneFrame = attachedData(single);
  EXPECT_EQ(frameCount(data) > 1, GetParam().severalFrames) << frameCount(data);
  EXPECT_EQ(frameCount(oneFrame), 1u);
  // Within one frame nothing changes; cut, the stream is still the same.
  if (!GetParam().severalFrames) {
    EXPECT_EQ(data, oneFrame);
  }
  EXPECT_EQ(decodeSequentially(data), decodeSequentially(oneFrame));
  // The same tree gives the same bytes.
  packProgram(app, scratch / "again", {"--main", "run", "--level", "1", "--frame-size", GetParam().frameSize});
  EXPECT_EQ(readFile(scratch / "again"), readFile(framed));

  auto extracted = runProcess({testsupport::vandolinBinary(), "extract", "-q", framed, scratch / "extracted"});
  ASSERT_EQ(extracted.exitCode(), 0) << extracted.describe();
  EXPECT_EQ(snapshotTree(scratch / "extracted"), snapshotTree(app));

  for (const char* threads : {"1", "2", "8"}) {
    SCOPED_TRACE(std::string("VANDOLIN_THREADS=") + threads);
    KeptRun run = runKeepingTree(framed, scratch / "cache", testsupport::withEnv({{"VANDOLIN_THREADS", threads}}));
    ASSERT_EQ(run.result.exitCode(), 0) << run.result.describe();
    ASSERT_FALSE(run.tree.empty()) << run.result.describe();
    EXPECT_EQ(snapshotTree(run.tree), snapshotTree(scratch / "extracted"));
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, FramedTree, testing::ValuesIn(treeCases),
                         [](const testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

// A run unpacks on as many threads as it may use, no more than it is asked
// for or than there are frames; the variable that asks is the launcher's
// alone.
struct ThreadCase {
  const char* name;
  std::optional<std::string> threads;  // VANDOLIN_THREADS
  bool pinnedToOneProcessor;
  bool oneFrame;
};

const ThreadCase threadCases[] = {
    {"one_asked_for", "1", false, false},
    {"two_asked_for", "2", false, false},
    {"eight_asked_for", "8", false, false},
    {"none_asked_for", std::nullopt, false, false},
    {"pinned_to_one_processor", std::nullopt, true, false},
    {"pinned_to_one_processor_and_eight_asked_for", "8", true, false},
    {"one_frame_and_eight_asked_for", "8", false, true},
};

void PrintTo(const ThreadCase& c, std::ostream* out) { *out << c.name; }

class ThreadCount : public testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadCount, IsWhatTheRunMayUseAndAskedFor) {
  const ThreadCase& c = GetParam();
  ScratchDir scratch;
  const std::string app = scratch / "app";
  // And the launcher, waiting for it, has no thread left but its own.
  writeFile(app + "/run",
            "#!/bin/sh\necho \"VANDOLIN_THREADS=<${VANDOLIN_THREADS-unset}>\"\n"
            // A joined thread may still be listed while the kernel reaps it.
            "n=0; while [ $(ls /proc/$PPID/task | wc -l) != 1 ] && [ $n -lt 100 ]; do n=$((n+1)); sleep 0.01; done\n"
            "echo \"launcher threads: $(ls /proc/$PPID/task | wc -l)\"\n",
            0755);
  writeFile(app + "/big.bin", randomBytes(c.oneFrame ? 1000 : 2600000, 9));
  std::string program =
      packProgram(app, scratch / "program", {"--main", "run", "--level", "1", "--frame-size", smallestFrames});
  const int frames = static_cast<int>(frameCount(attachedData(program)));
  ASSERT_EQ(frames == 1, c.oneFrame) << frames;

  testsupport::RunOptions options;
  if (c.threads) options.env["VANDOLIN_THREADS"] = *c.threads;
  if (c.pinnedToOneProcessor) options.processors = {firstProcessor()};
  KeptRun run = runKeepingTree(program, scratch / "cache", options);
  ASSERT_EQ(run.result.exitCode(), 0) << run.result.describe();
  EXPECT_EQ(run.result.out, "VANDOLIN_THREADS=<unset>\nlauncher threads: 1\n");
  EXPECT_EQ(run.frames, frames) << run.result.err;
  ProcessorRange usable = c.pinnedToOneProcessor ? ProcessorRange{1, 1} : usableProcessors();
  const int asked = c.threads ? std::stoi(*c.threads) : frames;
  EXPECT_GE(run.threads, std::min({asked, frames, usable.fewest})) << run.result.err;
  EXPECT_LE(run.threads, std::min({asked, frames, usable.most})) << run.result.err;
  // Each thread started begins with a frame of its own: a second one counted
  // is work handed over. Where the run may use only one processor that
  // cannot be shown.
  if (std::min(asked, frames) >= 2 && !c.pinnedToOneProcessor) {
    if (usable.fewest < 2) GTEST_SKIP() << "one processor only: no second thread to see";
    EXPECT_GE(run.threads, 2) << run.result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadCount, testing::ValuesIn(threadCases),
                         [](const testing::TestParamInfo<ThreadCase>& info) { return std::string(info.param.name); });

// A control group's CPU quota of one and a half processors lets a run use
// two threads, however many processors it may run on; the group is made
// wherever this machine's hierarchy allows it (either version), else the
// test is skipped.
TEST(FramesTest, AControlGroupsCpuQuotaCountsAsProcessors) {
  if (geteuid() != 0) GTEST_SKIP() << "making a control group needs root";
  if (usableProcessors().fewest < 3) GTEST_SKIP() << "fewer than 3 processors: the quota would change nothing";
  std::string group = "vandolin-test-" + std::to_string(getpid());
  std::string directory, quota;
  if (mkdir(("/sys/fs/cgroup/cpu/" + group).c_str(), 0755) == 0) {
    directory = "/sys/fs/cgroup/cpu/" + group;
    quota = directory + "/cpu.cfs_quota_us";
    writeFile(quota, "150000\n");
  } else if (mkdir(("/sys/fs/cgroup/" + group).c_str(), 0755) == 0) {
    directory = "/sys/fs/cgroup/" + group;
    quota = directory + "/cpu.max";
    if (access(quota.c_str(), F_OK) == 0) writeFile(quota, "150000 100000\n");
  }
  if (directory.empty() || access(quota.c_str(), F_OK) != 0) {
    if (!directory.empty()) rmdir(directory.c_str());
    GTEST_SKIP() << "cannot make a control group with a CPU quota here";
  }
  ScratchDir scratch;
  const std::string app = scratch / "app";
  mainProgram(app);
  writeFile(app + "/big.bin", randomBytes(2600000, 9));
  std::string program =
      packProgram(app, scratch / "program", {"--main", "run", "--level", "1", "--frame-size", smallestFrames});
  auto result = runProcess({"/bin/sh", "-c", "echo $$ > \"$1\"/cgroup.procs && exec \"$2\"", "sh", directory, program},
                           testsupport::withEnv({{"XDG_CACHE_HOME", scratch / "cache"}, {"VANDOLIN_DEBUG", "1"}}));
  rmdir(directory.c_str());
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_NE(result.err.find(" on 2 threads\n"), std::string::npos) << result.err;
}

// Eight threads each deep in its own branch of a tree a hundred directories
// deep need more descriptors together than a low limit gives: they keep
// fewer directories open, held files give theirs back, and the removal
// finishes alone what its threads could not.
TEST(FramesTest, DeepBranchesOnManyThreadsWithinALowDescriptorLimit) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  mainProgram(app);
  for (int branch = 0; branch < 8; ++branch) {
    std::string dir = app + "/t" + std::to_string(branch);
    for (int depth = 0; depth < 100; ++depth) dir += "/l" + std::to_string(depth);
    for (int i = 0; i < 12; ++i) {
      writeFile(dir + "/f" + std::to_string(i), randomBytes(30000, static_cast<uint64_t>(branch * 100 + i)));
    }
  }
  std::string program =
      packProgram(app, scratch / "program", {"--main", "run", "--level", "1", "--frame-size", smallestFrames});
  for (const char* limit : {"120", "300", "1024"}) {
    SCOPED_TRACE(std::string("ulimit -n ") + limit);
    auto result = runProcess({"/bin/sh", "-c", "ulimit -n \"$1\" && exec \"$2\"", "sh", limit, program},
                             testsupport::withEnv({{"XDG_CACHE_HOME", scratch / "cache"}, {"VANDOLIN_THREADS", "8"}}));
    EXPECT_EQ(result.exitCode(), 0) << result.describe();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(snapshotTree(scratch / "cache/vandolin"), testsupport::Tree{});
  }
}

// A write that fails on one thread stops them all and ends the run as on
// one thread: its line, status 2, nothing left.
TEST(FramesTest, AWriteFailureOnOneThreadEndsTheRunAsOnOne) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  mainProgram(app);
  for (int i = 0; i < 6; ++i) writeFile(app + "/d" + std::to_string(i) + "/big", randomBytes(400000, 30 + i));
  for (int i = 0; i < 200; ++i) writeFile(app + "/s/f" + std::to_string(i), "small");
  std::string program =
      packProgram(app, scratch / "program", {"--main", "run", "--level", "1", "--frame-size", smallestFrames});
  const std::string place = scratch / "place";
  std::filesystem::create_directory(place);
  struct Case {
    const char* name;
    std::string script;  // runs "$P" with TMPDIR at "$D"
    const char* expected;  // a regular expression
    bool mountsTmpfs;  // exits 77 where no tmpfs can be mounted; last, as the skip ends the test
  };
  const std::vector<Case> cases{
      {"file size limit", "trap '' XFSZ; ulimit -f 100; \"$P\"; rc=$?; ls -A \"$D/vandolin\"; exit $rc",
       "Error, couldn't unpack file to target path\\.: File too large\n", false},
      {"no inode left",
       "unshare --mount sh -c 'mount -t tmpfs -o nr_inodes=40 tmpfs \"$D\" || exit 77; \"$P\"; rc=$?; "
       "ls -A \"$D/vandolin\"; exit $rc'",
       "Error, failed to open '.*' for writing\\.\n"
       "The disk where the program unpacks is full; free some space there, or set XDG_CACHE_HOME to another place\\.\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = runProcess({"/bin/sh", "-c", c.script},
                             testsupport::withEnv({{"P", program}, {"D", place}, {"TMPDIR", place},
                                                   {"XDG_CACHE_HOME", place}, {"VANDOLIN_THREADS", "4"}}));
    if (c.mountsTmpfs && result.exitCode() == 77) GTEST_SKIP() << "cannot mount tmpfs here: " << result.err;
    EXPECT_EQ(result.exitCode(), 2) << result.describe();
    EXPECT_EQ(result.out, "") << "entries left";
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.expected))) << result.err;
  }
}

TEST(FramesTest, OneFrameDataOfAnEarlierPackerStillRunsAndLists) {
  ScratchDir scratch;
  const std::string fixture = std::string(TEST_SOURCE_DIR) + "/packer/fixtures/one-frame.zqv";
  std::string program = testsupport::linkProgram(fixture, scratch / "program");
  auto result = runProcess({program}, testsupport::withEnv({{"XDG_CACHE_HOME", scratch / "cache"}}));
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_EQ(result.out, "one frame: hello from an earlier packer\n");
  EXPECT_EQ(snapshotTree(scratch / "cache/vandolin"), testsupport::Tree{});

  std::string listed = testsupport::runVandolin({"list", fixture}).out;
  EXPECT_NE(listed.find("file x   69 bytes  run  (main program)\n"
                        "link -   14 bytes  hello -> data/hello.txt\n"
                        "file -   29 bytes  data/hello.txt\n"),
            std::string::npos)
      << listed;
  EXPECT_EQ(listed.find("frames:"), std::string::npos) << listed;
}

// The manifest of a kept tree is made by decoding the frames: a tree it did
// not match would be rebuilt on every run, with new inodes.
TEST(FramesTest, AKeptTreeOfSeveralFramesIsReusedAsItIs) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  writeFile(app + "/run", "#!/bin/sh\necho started\n", 0755);
  writeFile(app + "/big.bin", randomBytes(900000, 11));
  writeFile(app + "/lib/small", "small");
  std::string program = packProgram(
      app, scratch / "program", {"--main", "run", "--level", "1", "--frame-size", smallestFrames, "--reuse=verify"});
  ASSERT_GT(frameCount(attachedData(program)), 1u);

  auto inodes = [](const std::string& root) {
    std::map<std::string, ino_t> found;
    for (const auto& [name, entry] : snapshotTree(root)) {
      struct stat info;
      if (lstat((root + "/" + name).c_str(), &info) == 0) found[name] = info.st_ino;
    }
    return found;
  };
  std::string tree;
  std::map<std::string, ino_t> first;
  for (int run = 0; run < 2; ++run) {
    auto result = runProcess({program}, testsupport::withEnv({{"XDG_CACHE_HOME", scratch / "cache"}}));
    ASSERT_EQ(result.exitCode(), 0) << result.describe();
    EXPECT_EQ(result.out, "started\n");
    for (const auto& entry : std::filesystem::directory_iterator(scratch / "cache/vandolin")) {
      if (entry.path().filename().string()[0] != '.') tree = entry.path();
    }
    ASSERT_FALSE(tree.empty());
    EXPECT_EQ(snapshotTree(tree), snapshotTree(app));
    if (run == 0) first = inodes(tree);
  }
  EXPECT_EQ(inodes(tree), first);
}

struct Damage {
  const char* name;
  void (*apply)(std::string& data);
};

// The middle and the last byte of frame's compressed bytes.
size_t middleOf(const std::string& data, size_t frame) {
  return frameRecord(data, frame).offset + frameRecord(data, frame).compressedSize / 2;
}
size_t lastByteOf(const std::string& data, size_t frame) {
  return frameRecord(data, frame).offset + frameRecord(data, frame).compressedSize - 1;
}

const Damage damages[] = {
    {"flipped_byte_in_a_frame",
     [](std::string& data) {
       size_t at = middleOf(data, 2);
       data.at(at) = static_cast<char>(data.at(at) ^ 0x40);
     }},
    {"truncated_frame",
     [](std::string& data) {
       // The data ends halfway through the third frame.
       data.resize(middleOf(data, 2));
       data.append(8, '\0');
       setTrailer(data);
     }},
    {"flipped_last_byte_of_a_frame",
     [](std::string& data) {
       size_t last = lastByteOf(data, 2);
       data.at(last) = static_cast<char>(data.at(last) ^ 0x01);
     }},
    // The frame lacks its last byte and the index agrees: every offset and
    // size adds up, only the frame itself is short.
    {"frame_cut_short_with_the_index_agreeing",
     [](std::string& data) {
       const uint64_t frames = frameCount(data);
       data.erase(lastByteOf(data, 2), 1);
       changeFrameRecord(data, 2, [](attachedformat::FrameRecord& frame) { --frame.compressedSize; });
       for (size_t frame = 3; frame < frames; ++frame) {
         changeFrameRecord(data, frame, [](attachedformat::FrameRecord& record) { --record.offset; });
       }
       setTrailer(data);
     }},
    {"compressed_size_one_short_in_the_index",
     [](std::string& data) { changeFrameRecord(data, 2, [](auto& frame) { --frame.compressedSize; }); }},
    // Frames of incompressible data of one size are alike in length, so the
    // index points at a whole, valid frame with other contents.
    {"offset_of_the_frame_before_in_the_index",
     [](std::string& data) {
       uint64_t before = frameRecord(data, 1).offset;
       changeFrameRecord(data, 2, [&](auto& frame) { frame.offset = before; });
     }},
    {"wrong_compressed_size_in_the_index",
     [](std::string& data) { changeFrameRecord(data, 1, [](auto& frame) { ++frame.compressedSize; }); }},
    {"wrong_decoded_size_in_the_index",
     [](std::string& data) { changeFrameRecord(data, 1, [](auto& frame) { --frame.decodedSize; }); }},
    {"wrong_first_record_in_the_index",
     [](std::string& data) { changeFrameRecord(data, 1, [](auto& frame) { --frame.firstRecord; }); }},
    {"wrong_lead_entry_in_the_index",
     [](std::string& data) { changeFrameRecord(data, 2, [](auto& frame) { frame.leadEntry = 0; }); }},
    {"wrong_name_of_a_continued_file_in_the_index",
     [](std::string& data) {
       // The last name's last byte, before its zero byte: just before the
       // first frame.
       size_t end = frameRecord(data, 0).offset;
       data.at(end - 2) = static_cast<char>(data.at(end - 2) ^ 0x01);
     }},
};

class DamagedFrame : public testing::TestWithParam<Damage> {};

TEST_P(DamagedFrame, IsOneLineAndStatus2AndLeavesNothing) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  mainProgram(app);
  writeFile(app + "/big.bin", randomBytes(2600000, 3));
  std::string data = attachedData(
      packProgram(app, scratch / "program", {"--main", "run", "--level", "1", "--frame-size", smallestFrames}));
  ASSERT_GT(frameCount(data), 3u);
  GetParam().apply(data);
  writeFile(scratch / "damaged.zqv", data);

  auto listed = runProcess({testsupport::vandolinBinary(), "list", scratch / "damaged.zqv"});
  EXPECT_EQ(listed.exitCode(), 1) << listed.describe();
  EXPECT_EQ(listed.err.rfind("vandolin: damaged attached data", 0), 0u) << listed.err;
  EXPECT_EQ(std::count(listed.err.begin(), listed.err.end(), '\n'), 1) << listed.err;
  auto extracted = runProcess({testsupport::vandolinBinary(), "extract", scratch / "damaged.zqv", scratch / "out"});
  EXPECT_TRUE(testsupport::isRefusal(extracted, scratch / "out")) << extracted.describe();

  std::string program = testsupport::linkProgram(scratch / "damaged.zqv", scratch / "damaged");
  for (const auto& threads : {std::optional<std::string>(), std::optional<std::string>("4")}) {
    SCOPED_TRACE("VANDOLIN_THREADS=" + threads.value_or("(unset)"));
    auto run = runProcess({program},
                          testsupport::withEnv({{"XDG_CACHE_HOME", scratch / "cache"}, {"VANDOLIN_THREADS", threads}}));
    // Exited, so no thread of it runs on.
    EXPECT_EQ(run.exitCode(), 2) << run.describe();
    EXPECT_EQ(run.out, testsupport::launcherLine(launchermessages::decodeFailure));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(snapshotTree(scratch / "cache/vandolin"), testsupport::Tree{});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFrame, testing::ValuesIn(damages),
                         [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// Hand-built frames that each decode but lie (tests/support/frames.cpp): a
// run on one thread or eight refuses them in the decode line before the
// program starts, and leaves nothing; list and extract refuse them too.
TEST(FramesTest, LyingFramesAreRefusedByARunOnAnyThreadsAndByListAndExtract) {
  for (const testsupport::LyingFrames& fixture : testsupport::lyingFrameFixtures()) {
    SCOPED_TRACE(fixture.name);
    ScratchDir scratch;
    writeFile(scratch / "outside/canary", "untouched");
    writeFile(scratch / "lying.zqv", fixture.data);
    std::string program = testsupport::linkProgram(scratch / "lying.zqv", scratch / "lying");
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(std::string("VANDOLIN_THREADS=") + threads);
      auto run = runProcess({program},
                            testsupport::withEnv({{"XDG_CACHE_HOME", scratch / "cache"}, {"VANDOLIN_THREADS", threads}}));
      EXPECT_EQ(run.exitCode(), 2) << run.describe();
      EXPECT_EQ(run.out, testsupport::launcherLine(launchermessages::decodeFailure));
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(snapshotTree(scratch / "cache/vandolin"), testsupport::Tree{});
    }
    EXPECT_EQ(snapshotTree(scratch / "outside"), (testsupport::Tree{{"canary", testsupport::TreeEntry::file("untouched")}}));

    auto listed = runProcess({testsupport::vandolinBinary(), "list", scratch / "lying.zqv"});
    EXPECT_EQ(listed.exitCode(), 1) << listed.describe();
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.err.rfind("vandolin: damaged attached data", 0), 0u) << listed.err;
    EXPECT_EQ(std::count(listed.err.begin(), listed.err.end(), '\n'), 1) << listed.err;
    auto extracted = runProcess({testsupport::vandolinBinary(), "extract", scratch / "lying.zqv", scratch / "out"});
    EXPECT_TRUE(testsupport::isRefusal(extracted, scratch / "out")) << extracted.describe();
  }
}

// The packer compresses several frames at once, each on a context of its
// own with a share of the workers. However many at once, each frame must be
// what one context with a single worker makes of its part of the stream,
// so that the bytes are the same on every machine.
TEST(FramesTest, FramesAreTheSameHoweverManyAreCompressedAtOnce) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  mainProgram(app);
  // Words drawn again and again: matches everywhere, across jobs too.
  const std::string words = randomBytes(40 * 3000, 11);
  uint64_t state = 5;
  for (int file = 0; file < 5; ++file) {
    std::string contents;
    while (contents.size() < 2000000) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      contents += words.substr((state >> 33) % 40 * 3000, 3000);
    }
    writeFile(app + "/lib/f" + std::to_string(file), contents);
  }
  // Frames of 2 to 3 MiB in jobs of 1 MiB: below 512 KiB zstd would not
  // use its workers at all.
  constexpr int level = 9;
  constexpr int windowLog = 18;
  const std::vector<std::string> options = {"--main", "run", "--level", std::to_string(level),
                                            "--window-log", std::to_string(windowLog), "--frame-size", "2097152"};
  std::string first;
  for (const char* atOnce : {"1", "2", "5"}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--frames-at-once", atOnce});
    std::string data = attachedData(packProgram(app, scratch / (std::string("program-") + atOnce), args));
    if (first.empty()) {
      first = data;
    } else {
      EXPECT_TRUE(data == first) << atOnce << " frames at once gave other bytes than 1";
    }
  }
  const uint64_t frames = frameCount(first);
  ASSERT_GE(frames, 4u);

  const std::string stream = decodeSequentially(first);
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> owned(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx* context = owned.get();
  for (auto [parameter, value] : {std::pair{ZSTD_c_compressionLevel, level}, {ZSTD_c_windowLog, windowLog},
                                  {ZSTD_c_checksumFlag, 1}, {ZSTD_c_nbWorkers, 1}, {ZSTD_c_jobSize, 1 << 20}}) {
    ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(context, parameter, value))) << parameter;
  }
  for (size_t frame = 0; frame < frames; ++frame) {
    const attachedformat::FrameRecord record = frameRecord(first, frame);
    const uint64_t offset = record.offset;
    const uint64_t size = record.compressedSize;
    const uint64_t decodedOffset = record.decodedOffset;
    const uint64_t decodedSize = record.decodedSize;
    ASSERT_LE(decodedOffset + decodedSize, stream.size());
    ASSERT_GT(decodedSize, 512u * 1024) << frame;
    std::string expected(ZSTD_compressBound(decodedSize), '\0');
    ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
    ZSTD_CCtx_setPledgedSrcSize(context, decodedSize);
    size_t made = ZSTD_compress2(context, expected.data(), expected.size(), stream.data() + decodedOffset,
                                 decodedSize);
    ASSERT_FALSE(ZSTD_isError(made)) << ZSTD_getErrorName(made);
    expected.resize(made);
    EXPECT_TRUE(first.substr(offset, size) == expected) << "frame " << frame << " of " << frames;
  }
}

// A request while several threads unpack: all of them stop, the run ends
// with status 2 before the program starts, and nothing of the tree is left.
TEST(FramesTest, TerminationRequestWhileSeveralThreadsUnpackLeavesNothing) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  writeFile(app + "/run", "#!/bin/sh\necho started\n", 0755);
  // Letters of a small alphabet: compressible, so decoding is work.
  std::string letters = randomBytes(160u << 20, 21);
  for (char& letter : letters) letter = static_cast<char>('a' + (letter & 0x0f));
  writeFile(app + "/data/letters.txt", letters);
  letters = std::string();
  std::string program = packProgram(app, scratch / "program", {"--main", "run", "--level", "1"});
  ASSERT_GT(frameCount(attachedData(program)), 4u);

  for (int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signalNumber));
    testsupport::Process launch(
        {program}, testsupport::withEnv({{"XDG_CACHE_HOME", scratch / "cache"}, {"VANDOLIN_THREADS", "4"}}));
    ASSERT_TRUE(testsupport::waitForPath(scratch / "cache/vandolin/" + std::to_string(launch.pid()), 10));
    kill(launch.pid(), signalNumber);
    auto result = launch.finish();
    EXPECT_EQ(result.exitCode(), 2) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(snapshotTree(scratch / "cache/vandolin"), testsupport::Tree{});
  }
}

}  // namespace
