// Attached data in independent frames: cut at records and inside large
// files, every tree comes back byte for byte from a run and from extract;
// data of one frame written before frames existed still runs and lists; and
// damage in one frame, or in the index, is refused in one line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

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
// The skippable frame's header; the tag, the count and 4 zero bytes, the
// stream's size.
constexpr uint64_t indexHeadSize = 8 + 8 + 8 + 8;
constexpr uint64_t frameRecordSize = 56;

uint64_t littleEndian(const std::string& bytes, size_t at, int size = 8) {
  uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

void putLittleEndian(std::string& bytes, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes.at(at + i) = static_cast<char>(value >> (8 * i));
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
    if (at + length <= bytes.size() && littleEndian(bytes, at + length - 8) == length - 8) {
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
  if (littleEndian(data, 3, 4) != 0x184D2A5E) return 1;
  return littleEndian(data, 3 + 8 + 8, 4);
}

// The unpacked tree a run keeps with VANDOLIN_DEBUG, and how the run went.
struct KeptRun {
  testsupport::ProcessResult result;
  std::string tree;
};

KeptRun runKeepingTree(const std::string& program, const std::string& cache) {
  KeptRun run;
  run.result = runProcess({program}, testsupport::withEnv({{"XDG_CACHE_HOME", cache}, {"VANDOLIN_DEBUG", "1"}}));
  const std::string said = "vandolin: unpacked to '";
  size_t at = run.result.err.find(said);
  if (at != std::string::npos) {
    at += said.size();
    run.tree = run.result.err.substr(at, run.result.err.find('\'', at) - at);
  }
  return run;
}

struct TreeCase {
  const char* name;
  void (*make)(const std::string& app);
  bool severalFrames;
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
};

class FramedTree : public testing::TestWithParam<TreeCase> {};

TEST_P(FramedTree, RunAndExtractGiveTheSameTreeAsOneFrame) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  GetParam().make(app);
  std::string framed =
      packProgram(app, scratch / "framed", {"--main", "run", "--level", "1", "--frame-size", smallestFrames});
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
  packProgram(app, scratch / "again", {"--main", "run", "--level", "1", "--frame-size", smallestFrames});
  EXPECT_EQ(readFile(scratch / "again"), readFile(framed));

  auto extracted = runProcess({testsupport::vandolinBinary(), "extract", "-q", framed, scratch / "extracted"});
  ASSERT_EQ(extracted.exitCode(), 0) << extracted.describe();
  EXPECT_EQ(snapshotTree(scratch / "extracted"), snapshotTree(app));

  KeptRun run = runKeepingTree(framed, scratch / "cache");
  ASSERT_EQ(run.result.exitCode(), 0) << run.result.describe();
  ASSERT_FALSE(run.tree.empty()) << run.result.describe();
  EXPECT_EQ(snapshotTree(run.tree), snapshotTree(scratch / "extracted"));
}

INSTANTIATE_TEST_SUITE_P(Trees, FramedTree, testing::ValuesIn(treeCases),
                         [](const testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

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

size_t recordAt(size_t frame) { return 3 + indexHeadSize + frame * frameRecordSize; }

const Damage damages[] = {
    {"flipped_byte_in_a_frame",
     [](std::string& data) {
       size_t at = littleEndian(data, recordAt(2)) + littleEndian(data, recordAt(2) + 8) / 2;
       data.at(at) = static_cast<char>(data.at(at) ^ 0x40);
     }},
    {"truncated_frame",
     [](std::string& data) {
       // The data ends halfway through the third frame.
       size_t end = littleEndian(data, recordAt(2)) + littleEndian(data, recordAt(2) + 8) / 2;
       data.resize(end);
       data.append(8, '\0');
       putLittleEndian(data, end, end);
     }},
    {"wrong_compressed_size_in_the_index",
     [](std::string& data) { putLittleEndian(data, recordAt(1) + 8, littleEndian(data, recordAt(1) + 8) + 1); }},
    {"wrong_decoded_size_in_the_index",
     [](std::string& data) { putLittleEndian(data, recordAt(1) + 24, littleEndian(data, recordAt(1) + 24) - 1); }},
    {"wrong_first_record_in_the_index",
     [](std::string& data) { putLittleEndian(data, recordAt(1) + 32, littleEndian(data, recordAt(1) + 32) - 1); }},
    {"wrong_lead_entry_in_the_index", [](std::string& data) { putLittleEndian(data, recordAt(2) + 40, 0); }},
    {"wrong_name_of_a_continued_file_in_the_index",
     [](std::string& data) {
       // The last name's last byte, before its zero byte.
       size_t end = 3 + 8 + littleEndian(data, 3 + 4, 4);
       data.at(end - 2) = static_cast<char>(data.at(end - 2) ^ 0x01);
     }},
};

class DamagedFrame : public testing::TestWithParam<Damage> {};

TEST_P(DamagedFrame, IsOneLineAndStatus2AndLeavesNothing) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  mainProgram(app);
  writeFile(app + "/big.bin", randomBytes(1700000, 3));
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
  auto run = runProcess({program}, testsupport::withEnv({{"XDG_CACHE_HOME", scratch / "cache"}}));
  EXPECT_EQ(run.exitCode(), 2) << run.describe();
  EXPECT_EQ(run.out, "Error, couldn't decode attached data.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(snapshotTree(scratch / "cache/vandolin"), testsupport::Tree{});
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFrame, testing::ValuesIn(damages),
                         [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
