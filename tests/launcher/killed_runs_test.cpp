// Runs killed at any moment of their first milliseconds: whatever they
// leave, a later run or `vandolin cache clean` proves a run's and removes,
// so that nothing stays in the parent; a later run of a fixed name takes the
// name itself. Kills land at random moments, and right after a mark appears,
// where a run is between making a mark and making what it marks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;
using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

std::set<std::string> listing(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text.empty() ? "(nothing)" : text;
}

// Whether the mark exists and the directory it stands for is missing or
// empty: what a run killed between making its mark and writing into its
// directory leaves.
bool markWithoutContents(const std::string& mark, const std::string& marked) {
  std::error_code error;
  return pathExists(mark) && (!pathExists(marked) || (fs::is_directory(marked, error) && fs::is_empty(marked, error)));
}

bool exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

void spinUntil(Clock::time_point until) {
  while (Clock::now() < until) {
  }
}

// Until no process holds a lock on a mark in directory: a killed program's
// descriptors close a moment after its launcher has been collected.
bool marksUnlocked(const std::string& directory, double seconds) {
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  for (;;) {
    bool free = true;
    for (const std::string& name : listing(directory)) {
      if (name[0] != '.' || name.find(".vandolin") == std::string::npos) continue;
      int fd = open((directory + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      free = free && flock(fd, LOCK_EX | LOCK_NB) == 0;
      close(fd);
    }
    if (free) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// When the kill comes: a random moment from the start, or a few
// microseconds after the run's own mark or the kept tree's mark appears.
enum class Moment { any, runMark, keptMark };

struct Kill {
  Moment moment = Moment::any;
  long microseconds = 0;  // from the start, or from the mark's appearance
};

struct Scenario {
  const char* name;
  std::vector<std::string> packArguments;
  bool fixedName;  // a later run must take the name itself
  bool kept;       // --reuse: every kill hits a first run
  // Runs as on a file system that cannot make a file without a name: marks
  // are made by their names, then written.
  bool withoutNamelessFiles = false;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class KilledRuns : public testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    previousUmask_ = umask(022);
    // Enough files that unpacking takes some milliseconds.
    const std::string app = scratch_ / "app";
    writeFile(app + "/run", "#!/bin/sh\ndirname \"$0\"\n", 0755);
    for (int i = 0; i < 300; ++i) {
      writeFile(app + "/d" + std::to_string(i % 12) + "/f" + std::to_string(i), randomBytes(1500, i));
    }
    std::vector<std::string> arguments{"--main", "run", "--level", "1"};
    for (const std::string& argument : GetParam().packArguments) arguments.push_back(argument);
    program_ = packProgram(app, scratch_ / "program", arguments);
    if (GetParam().kept) {
      std::string out = runVandolin({"list", program_}).out;
      size_t at = out.find("kept as ");
      ASSERT_NE(at, std::string::npos) << out;
      tree_ = out.substr(at + 8, out.find(',', at) - at - 8);
    }
  }
  void TearDown() override { umask(previousUmask_); }

  std::vector<std::string> command() const {
    if (GetParam().withoutNamelessFiles) return {WITHOUT_NAMELESS_FILES, program_};
    return {program_};
  }

  std::string runMark(const std::string& parent, pid_t pid) const {
    return parent + (GetParam().fixedName ? "/.app.vandolin" : "/.run-" + std::to_string(pid) + ".vandolin");
  }

  // A run's whole span, from its start to its end, for spreading the kills.
  std::chrono::microseconds measureRun() {
    std::vector<long> spans;
    for (int i = 0; i < 5; ++i) {
      const std::string parent = scratch_ / ("measure" + std::to_string(i));
      fs::create_directories(parent);
      auto start = Clock::now();
      ProcessResult result = runProcess(command(), withEnv({{"TMPDIR", parent}}));
      spans.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
      EXPECT_EQ(result.exitCode(), 0) << result.describe();
    }
    std::sort(spans.begin(), spans.end());
    return std::chrono::microseconds(std::clamp(spans[2], 2000L, 20000L));
  }

  // Kills one run in parent; false when its marks stay locked.
  bool killOne(const std::string& parent, const Kill& kill, bool* sawMark, bool* markAlone) {
    RunOptions options = withEnv({{"TMPDIR", parent}});
    options.ownProcessGroup = true;
    options.timeoutSeconds = 30;
    {
      Process run(command(), options);
      // Before the child's own call, or it is too late and harmless.
      setpgid(run.pid(), run.pid());
      auto start = Clock::now();
      if (kill.moment == Moment::any) {
        spinUntil(start + std::chrono::microseconds(kill.microseconds));
      } else {
        const std::string mark =
            kill.moment == Moment::runMark ? runMark(parent, run.pid()) : parent + "/." + tree_ + ".vandolin.kept";
        auto deadline = start + std::chrono::seconds(5);
        struct stat info;
        for (int round = 0;; ++round) {
          if (lstat(mark.c_str(), &info) == 0) {
            *sawMark = true;
            break;
          }
          if ((round % 64 == 0 && exited(run.pid())) || Clock::now() > deadline) break;
        }
        spinUntil(Clock::now() + std::chrono::microseconds(kill.microseconds));
      }
      ::kill(-run.pid(), SIGKILL);
      run.finish();
      const std::string own = GetParam().fixedName ? "app" : "run-" + std::to_string(run.pid());
      const std::string kept = parent + "/." + tree_ + ".vandolin.kept";
      *markAlone = markWithoutContents(runMark(parent, run.pid()), parent + "/" + own) ||
                   (GetParam().kept && markWithoutContents(kept, parent + "/" + tree_));
    }
    return marksUnlocked(parent, 10);
  }

  // After the kills in parent: a later run (then cache clean for a kept
  // tree, which the run keeps), or cache clean alone. "" when nothing is
  // left, else what and where.
  std::string cleanUp(const std::string& parent, bool laterRun) {
    std::ostringstream out;
    if (laterRun) {
      ProcessResult later = runProcess(command(), withEnv({{"TMPDIR", parent}}));
      if (later.exitCode() != 0) return "the later run failed: " + later.describe();
      const std::string expected = GetParam().kept ? parent + "/" + tree_ : parent + "/app";
      if ((GetParam().fixedName || GetParam().kept) && later.out != expected + "\n") {
        out << "the later run ran in " << later.out;
      }
      if (!GetParam().kept) {
        if (!listing(parent).empty()) out << "after the later run: " << joined(listing(parent));
        return out.str();
      }
    }
    ProcessResult cleaned = runProcess({vandolinBinary(), "cache", "clean", parent});
    if (cleaned.exitCode() != 0 || !cleaned.err.empty()) out << "cache clean: " << cleaned.describe();
    if (!listing(parent).empty()) out << "after cache clean: " << joined(listing(parent));
    return out.str();
  }

  ScratchDir scratch_;
  std::string program_;
  std::string tree_;
  mode_t previousUmask_ = 0;
};

TEST_P(KilledRuns, NothingStaysThatNoRunCanProve) {
  const Scenario& scenario = GetParam();
  unsigned seed = std::random_device()();
  if (const char* given = std::getenv("KILLED_RUNS_SEED")) seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KILLED_RUNS_SEED repeats the draw)");
  const std::chrono::microseconds span = measureRun();

  constexpr int killCount = 100;
  std::mt19937 random(seed);
  std::vector<Kill> kills(killCount);
  for (Kill& kill : kills) {
    unsigned draw = random() % 3;
    kill.moment = draw == 0 ? Moment::any : draw == 2 && scenario.kept ? Moment::keptMark : Moment::runMark;
    kill.microseconds =
        kill.moment == Moment::any ? static_cast<long>(random() % span.count()) : static_cast<long>(random() % 60);
  }

  // Kills come four to a parent, each run taking what the killed ones
  // left; a first run of a kept tree only while no tree's mark is there.
  constexpr int perParent = 4;
  std::mutex lock;
  std::vector<std::string> failures;
  std::atomic<int> next{0};
  std::atomic<int> parents{0};
  std::atomic<int> leftovers{0};
  std::atomic<int> marksSeen{0};
  std::atomic<int> early{0};
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 4; ++worker) {
    workers.emplace_back([&] {
      for (int first; (first = next.fetch_add(perParent)) < killCount;) {
        const int end = std::min(first + perParent, killCount);
        for (int i = first; i < end;) {
          const int number = parents++;
          const std::string parent = scratch_ / ("parent" + std::to_string(number));
          fs::create_directories(parent);
          std::string failure;
          std::string which;
          for (; i < end && failure.empty(); ++i) {
            if (scenario.kept && pathExists(parent + "/." + tree_ + ".vandolin.kept")) break;
            const Kill& kill = kills[i];
            which += " " + std::to_string(i) + " (" +
                     (kill.moment == Moment::any       ? "at "
                      : kill.moment == Moment::runMark ? "run mark + "
                                                       : "kept mark + ") +
                     std::to_string(kill.microseconds) + " us)";
            bool sawMark = false;
            bool markAlone = false;
            if (!killOne(parent, kill, &sawMark, &markAlone)) failure = "a mark stays locked after the kill";
            leftovers += listing(parent).empty() ? 0 : 1;
            marksSeen += sawMark ? 1 : 0;
            early += markAlone ? 1 : 0;
          }
          if (failure.empty()) failure = cleanUp(parent, number % 2 == 0);
          if (!failure.empty()) {
            std::lock_guard<std::mutex> guard(lock);
            failures.push_back("kills" + which + ": " + failure);
          }
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  std::string all;
  for (const std::string& failure : failures) all += failure + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << parents.load()
                                 << " parents kept what no run removes:\n"
                                 << all;
  // Not vacuous: kills landed while there was something to leave.
  EXPECT_GE(leftovers.load(), killCount / 4) << "kills that left something before the cleaning";
  EXPECT_GE(marksSeen.load(), killCount / 4) << "kills that came right after a mark appeared";
  EXPECT_GE(early.load(), killCount / 10) << "kills between a mark and the first file";
  std::printf("%s: %d of %d kills left something, %d a mark whose directory was missing or empty; %d came right "
              "after a mark appeared; runs take %ld us\n",
              scenario.name, leftovers.load(), killCount, early.load(), marksSeen.load(),
              static_cast<long>(span.count()));
}

INSTANTIATE_TEST_SUITE_P(
    Specs, KilledRuns,
    testing::Values(Scenario{"OwnNames", {"--extraction-spec", "{TEMP}/run-{PID}"}, false, false},
                    Scenario{"FixedName", {"--extraction-spec", "{TEMP}/app"}, true, false},
                    Scenario{"KeptTreeFirstRuns", {"--extraction-spec", "{TEMP}/run-{PID}", "--reuse"}, false, true},
                    Scenario{"FixedNameWithoutNamelessFiles", {"--extraction-spec", "{TEMP}/app"}, true, false, true}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
