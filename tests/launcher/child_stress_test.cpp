// SIGTERM at random moments of a few hundred launches: before the handler is
// installed, during extraction, while the program runs and after it ended.
// Every launch must end in one of the documented ways, in bounded time, with
// at most one SIGINT for the program and no extraction directory left.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int launches = 320;
constexpr int workers = 8;
constexpr int programLifetimeMs = 30;

struct Outcome {
  long delayUs = 0;
  testsupport::ProcessResult result;
  double seconds = 0;
  bool timedOut = false;
  bool directoryLeft = false;
  pid_t pid = 0;
};

// The category of a launch, or a description of what is wrong with it.
std::string classify(const Outcome& o, bool& ok) {
  const auto& r = o.result;
  ok = false;
  if (o.timedOut) return "timed out";
  if (o.directoryLeft) return "left its extraction directory";
  int interrupts = testsupport::countLines(r.out, "SIGINT sent");
  if (interrupts > 1) return "program got " + std::to_string(interrupts) + " SIGINTs";
  if (r.out.find("SIGTERM") != std::string::npos || r.out.find("SIGQUIT") != std::string::npos) {
    return "program got a signal other than SIGINT";
  }
  if (!r.err.empty()) return "wrote to standard error";
  std::string ready = "ready ";
  if (r.termSignal() == SIGTERM) {
    ok = r.out.empty();
    return ok ? "ended by SIGTERM before the handler" : "ended by SIGTERM after writing";
  }
  if (r.exitCode() == 2) {
    ok = r.out.empty();
    return ok ? "2: request served before the child" : "2 with output";
  }
  if (r.exitCode() == 130) {
    ok = true;
    return r.out.rfind(ready, 0) == 0 ? "130: program ended on the forwarded SIGINT"
                                      : "130: SIGINT before the program was ready";
  }
  if (r.exitCode() == 5) {
    ok = r.out.rfind(ready, 0) == 0 && interrupts == 0;
    return ok ? "5: program ended by itself" : "5 with unexpected output";
  }
  return "unexpected end";
}

TEST(ChildStress, TerminationAtRandomMoments) {
  testsupport::ScratchDir scratch;
  std::string appDir = scratch / "app";
  fs::create_directories(appDir);
  fs::copy_file(SIGNAL_PROBE, appDir + "/probe");
  fs::permissions(appDir + "/probe", fs::perms(0755));
  // Enough incompressible data that extraction takes a few milliseconds.
  testsupport::writeFile(appDir + "/zz-padding.bin", testsupport::randomBytes(4u << 20, 11));
  std::string launcher = testsupport::packProgram(appDir, scratch / "probe", {"--main", "probe"});
  std::string cache = scratch / "cache";

  const std::vector<std::string> command = {launcher, "default", std::to_string(programLifetimeMs)};
  testsupport::RunOptions options = testsupport::withEnv({{"XDG_CACHE_HOME", cache}});

  // One undisturbed run sets the range of the random moments.
  auto calibrationStart = Clock::now();
  {
    options.timeoutSeconds = 20;
    auto result = testsupport::runProcess(command, options);
    ASSERT_EQ(result.exitCode(), 5) << result.describe();
  }
  long runUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - calibrationStart).count();
  long maxDelayUs = runUs + runUs / 4;

  options.timeoutSeconds = 15;
  std::vector<Outcome> outcomes(launches);
  std::atomic<int> next{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 delays(1000 + w);
      for (int i; (i = next++) < launches;) {
        Outcome& o = outcomes[i];
        // Mostly uniform over the whole run, with extra weight on its first
        // milliseconds, where the phases are short.
        o.delayUs = static_cast<long>(delays() % static_cast<uint64_t>(i % 4 == 0 ? 3000 : maxDelayUs));
        auto launchStart = Clock::now();
        testsupport::Process launch(command, options);
        o.pid = launch.pid();
        std::this_thread::sleep_until(launchStart + std::chrono::microseconds(o.delayUs));
        kill(launch.pid(), SIGTERM);
        o.result = launch.finish();
        o.timedOut = launch.timedOut();
        o.seconds = std::chrono::duration<double>(Clock::now() - launchStart).count();
        o.directoryLeft = testsupport::pathExists(cache + "/vandolin/" + std::to_string(o.pid));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  double total = std::chrono::duration<double>(Clock::now() - start).count();

  std::map<std::string, int> counts;
  double longest = 0;
  for (const Outcome& o : outcomes) {
    bool ok;
    std::string category = classify(o, ok);
    ++counts[category];
    longest = std::max(longest, o.seconds);
    EXPECT_TRUE(ok) << category << " (SIGTERM after " << o.delayUs << " us)\n" << o.result.describe();
  }
  std::error_code error;
  EXPECT_TRUE(!fs::exists(cache + "/vandolin") || fs::is_empty(cache + "/vandolin"));

  std::string summary = std::to_string(launches) + " launches in " + std::to_string(total) +
                        " s (undisturbed run " + std::to_string(runUs) + " us, longest launch " +
                        std::to_string(longest) + " s):";
  for (const auto& [category, count] : counts) summary += "\n  " + std::to_string(count) + "  " + category;
  std::printf("%s\n", summary.c_str());
  RecordProperty("summary", summary);
}

}  // namespace
