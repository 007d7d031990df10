// A run under low resource limits: wherever the program runs on one thread,
// the default run works too, says how many threads really ran and leaves
// nothing; and a limit that not even one decoder fits names memory, never
// damage. Each limit is found from what a run on one thread needs, so the
// cases hold on any machine.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::RunOptions;
using testsupport::ScratchDir;
using testsupport::writeFile;

// Only shell builtins: under a limit on processes the program may start
// none. With PEAK set it prints the launcher's peak address space in kB.
constexpr const char* mainScript =
    "#!/bin/sh\n"
    "if [ -n \"$PEAK\" ]; then\n"
    "  while read -r key value unit; do [ \"$key\" = VmPeak: ] && echo \"$value\"; done < /proc/$PPID/status\n"
    "fi\n"
    "echo ran\n";

constexpr uint64_t kB = 1024;
// Less than any decoder these programs need (their windows are 1 and 2 MiB).
constexpr uint64_t belowOneDecoder = 512 * kB;

// A tree of a few directories, some deep, of large files cut across frames
// and many small ones: threads then each hold files and directories open.
class Programs {
 public:
  static Programs& get() {
    static Programs programs;
    return programs;
  }
  // Ten frames of 1 MiB, and the same tree as one frame (the single decoder).
  std::string framed, oneFrame;

 private:
  Programs() {
    fs::permissions(scratch_.path(), fs::perms(0755));
    const std::string app = scratch_ / "app";
    writeFile(app + "/run", mainScript, 0755);
    const char* large[] = {"lib/a.bin", "lib/b.bin", "share/deep/x/y/z/c.bin", "data/more/d.bin"};
    for (int i = 0; i < 4; ++i) writeFile(app + "/" + large[i], testsupport::randomBytes(2300000, 40 + i));
    for (int i = 0; i < 120; ++i) {
      writeFile(app + "/share/small/s" + std::to_string(i % 6) + "/f" + std::to_string(i),
                testsupport::randomBytes(3000, static_cast<uint64_t>(100 + i)));
    }
    framed = testsupport::packProgram(app, scratch_ / "framed",
                                      {"--main", "run", "--level", "1", "--frame-size", "1048576"});
    oneFrame = testsupport::packProgram(app, scratch_ / "one-frame",
                                        {"--main", "run", "--level", "1", "--frame-size", "1073741824"});
  }
  ScratchDir scratch_;
};

struct LimitedRun {
  ProcessResult result;
  int threads = -1;  // from the debug line; -1 when it said none
};

// Runs program with options; with debug, VANDOLIN_DEBUG=1 and the tree it
// keeps removed again. Holds descriptors held (from 10 on) open before it
// starts, as a caller may.
LimitedRun runUnder(const std::string& program, RunOptions options, const std::string& cache, bool debug = false,
             int held = 0) {
  options.env["XDG_CACHE_HOME"] = cache;
  if (debug) options.env["VANDOLIN_DEBUG"] = "1";
  options.timeoutSeconds = 60;
  LimitedRun run;
  run.result = testsupport::runProcess(
      {"/usr/bin/bash", "-c", "for ((i = 0; i < $0; i++)); do exec {fd}</dev/null || exit 97; done; exec \"$1\"",
       std::to_string(held), program},
      options);
  std::smatch said;
  if (std::regex_search(run.result.err, said, std::regex("vandolin: unpacked \\d+ frames? on (\\d+) threads?\n"))) {
    run.threads = std::stoi(said[1]);
  }
  if (debug && fs::exists(cache + "/vandolin")) {
    for (const auto& entry : fs::directory_iterator(cache + "/vandolin")) fs::remove_all(entry.path());
  }
  return run;
}

std::vector<std::string> leftovers(const std::string& cache) {
  std::vector<std::string> names;
  if (!fs::exists(cache + "/vandolin")) return names;
  for (const auto& entry : fs::directory_iterator(cache + "/vandolin")) names.push_back(entry.path().filename());
  return names;
}

RunOptions withLimit(int resource, uint64_t value, std::optional<std::string> threads = std::nullopt) {
  RunOptions options;
  options.limits = {{resource, value}};
  options.env["VANDOLIN_THREADS"] = threads;
  return options;
}

// The launcher's peak address space on one thread, without a limit.
uint64_t peakOnOneThread(const std::string& program, const std::string& cache) {
  RunOptions options = testsupport::withEnv({{"VANDOLIN_THREADS", "1"}, {"PEAK", "1"}});
  LimitedRun run = runUnder(program, options, cache);
  EXPECT_EQ(run.result.exitCode(), 0) << run.result.describe();
  std::smatch peak;
  if (!std::regex_match(run.result.out, peak, std::regex("(\\d+)\nran\n"))) {
    ADD_FAILURE() << run.result.out;
    return 0;
  }
  return std::stoull(peak[1]) * kB;
}

// The fewest free descriptors (beyond held ones, under held + free) a run
// on one thread needs. Below them a failed run may leave its tree: the
// removal's walk keeps a descriptor open for each level it is in.
int fewestDescriptorsOnOneThread(const std::string& program, const std::string& cache, int held) {
  for (int free = 4; free < 64; ++free) {
    LimitedRun run = runUnder(program, withLimit(RLIMIT_NOFILE, static_cast<uint64_t>(held + 10 + free), "1"),
                              cache, false, held);
    if (run.result.exitCode() == 0) return free;
  }
  ADD_FAILURE() << "no run on one thread worked";
  return 64;
}

struct LimitCase {
  const char* name;
  int resource;
  // How far above what one thread needs: bytes of address space, free
  // descriptors or processes.
  uint64_t above;
  int held;  // descriptors the caller holds open
  std::optional<int> threads;  // what the debug line must say
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

const LimitCase limitCases[] = {
    // One decoder fits, a second does not: eight threads failed as damage.
    {"address_space_for_one_decoder", RLIMIT_AS, belowOneDecoder, 0, 1},
    // Eight threads ran out of descriptors where one did not.
    {"fewest_descriptors", RLIMIT_NOFILE, 0, 0, std::nullopt},
    {"a_few_more_descriptors", RLIMIT_NOFILE, 6, 0, std::nullopt},
    // Above the low limits the launcher counts what is open: the caller's
    // descriptors use up the rest, and the threads meet the limit.
    {"high_limit_the_caller_fills", RLIMIT_NOFILE, 0, 300, std::nullopt},
    {"high_limit_the_caller_fills_but_a_few", RLIMIT_NOFILE, 8, 300, std::nullopt},
    // The launcher and the program: one thread more could start, no others.
    {"processes_for_one_more_thread", RLIMIT_NPROC, 0, 0, 2},
};

class ResourceLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(ResourceLimit, TheDefaultRunWorksWhereOneThreadDoes) {
  const LimitCase& c = GetParam();
  if (c.resource == RLIMIT_NPROC && geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the program as a user of no other process";
  }
  const std::string& program = Programs::get().framed;
  ScratchDir scratch;
  fs::permissions(scratch.path(), fs::perms(0755));
  const std::string cache = scratch / "cache";
  fs::create_directory(cache);

  RunOptions one, unlimited;
  if (c.resource == RLIMIT_AS) {
    uint64_t limit = peakOnOneThread(program, cache) + c.above;
    one = withLimit(RLIMIT_AS, limit, "1");
    unlimited = withLimit(RLIMIT_AS, limit);
  } else if (c.resource == RLIMIT_NOFILE) {
    const int fewest = fewestDescriptorsOnOneThread(program, scratch / "scan", c.held);
    uint64_t limit = static_cast<uint64_t>(c.held + 10 + fewest) + c.above;
    one = withLimit(RLIMIT_NOFILE, limit, "1");
    unlimited = withLimit(RLIMIT_NOFILE, limit);
  } else {
    // A user nobody else runs as: the limit counts this run's processes
    // and threads alone.
    const uid_t user = 3000000000u + static_cast<uid_t>(getpid());
    ASSERT_EQ(chown(cache.c_str(), user, user), 0);
    one = withLimit(RLIMIT_NPROC, 2 + c.above, "1");
    unlimited = withLimit(RLIMIT_NPROC, 2 + c.above);
    one.user = unlimited.user = user;
  }

  LimitedRun onOne = runUnder(program, one, cache, false, c.held);
  ASSERT_EQ(onOne.result.exitCode(), 0) << "one thread: " << onOne.result.describe();
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "VANDOLIN_DEBUG=1" : "default");
    LimitedRun run = runUnder(program, unlimited, cache, debug, c.held);
    ASSERT_EQ(run.result.exitCode(), 0) << run.result.describe();
    EXPECT_EQ(run.result.out, "ran\n");
    EXPECT_EQ(leftovers(cache), std::vector<std::string>{});
    if (!debug) {
      EXPECT_EQ(run.result.err, "");
    } else if (c.threads) {
      EXPECT_EQ(run.threads, *c.threads) << run.result.err;
    } else {
      EXPECT_GE(run.threads, 1) << run.result.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResourceLimit, testing::ValuesIn(limitCases),
                         [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// Address space for the launcher but not for its decoder, on the threads'
// way and on the single decoder's: the run says memory ran out, not that
// the program file is damaged, and leaves nothing.
TEST(MemoryLimit, NoRoomForOneDecoderIsSaidAsMemory) {
  for (bool severalFrames : {true, false}) {
    SCOPED_TRACE(severalFrames ? "several frames" : "one frame");
    const std::string& program = severalFrames ? Programs::get().framed : Programs::get().oneFrame;
    ScratchDir scratch;
    const std::string cache = scratch / "cache";
    fs::create_directory(cache);
    const uint64_t limit = peakOnOneThread(program, cache) - belowOneDecoder;
    for (const auto& threads : {std::optional<std::string>(), std::optional<std::string>("1")}) {
      SCOPED_TRACE("VANDOLIN_THREADS=" + threads.value_or("(unset)"));
      LimitedRun run = runUnder(program, withLimit(RLIMIT_AS, limit, threads), cache);
      EXPECT_EQ(run.result.exitCode(), 2) << run.result.describe();
      EXPECT_EQ(run.result.out, "Error, couldn't allocate memory.\n");
      EXPECT_EQ(run.result.err, "");
      EXPECT_EQ(leftovers(cache), std::vector<std::string>{});
    }
  }
}

}  // namespace
