// The parts of pack's status line that do not need a terminal: the time
// left and the line for a given width.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "progress.h"

namespace {

using vandolin::TimeLeft;

// A 92-second job whose first seconds show nothing (the compressor filling
// its jobs) and whose rate then wobbles by a quarter: the estimate waits,
// then stays near the truth, and never jumps.
TEST(ProgressTest, TimeLeftWaitsThenStaysNearTheTruthWithoutJumps) {
  const double total = 92;
  const double idle = 4;
  const uint64_t bytes = 1'000'000'000;
  auto doneAt = [&](double t) {
    if (t <= idle) return 0.0;
    double wobble = 0.25 * std::sin(t) / (total - idle);  // a fraction of the work, back and forth
    return std::clamp((t - idle) / (total - idle) + wobble * 0.5, 0.0, 1.0);
  };
  TimeLeft left;
  std::optional<double> previous;
  for (double t = 0.1; t < total - 1; t += 0.1) {
    auto estimate = left.update(t, static_cast<uint64_t>(doneAt(t) * bytes), bytes);
    if (t < idle + TimeLeft::warmUp) {
      EXPECT_FALSE(estimate) << t;
      continue;
    }
    if (!estimate) continue;
    double truth = total - t;
    // Within a tenth of the truth from the first estimate on, or three
    // seconds near the end.
    {
      EXPECT_NEAR(*estimate, truth, std::max(0.1 * truth, 3.0)) << t;
    }
    if (previous) {
      EXPECT_LT(std::abs(*estimate - *previous), 0.1 * std::max(*previous, 10.0) + 1) << t;
    }
    previous = estimate;
  }
  EXPECT_TRUE(previous.has_value());
}

TEST(ProgressTest, TheLineDropsFieldsToFitAndKeepsTheBarLength) {
  vandolin::TreeEntry big{"lib/a-rather-long-directory-name/big.bin", false, false, 40'000'000, {}, 0, 0};
  vandolin::WriteProgress progress{0, 9537, 27'000'000, 90'000'000, &big, 10'000'000, 40'000'400};
  struct Case {
    size_t width;
    std::string line;
  };
  const std::vector<Case> cases = {
      {200, "[##############...................................]   30%  27.0/90.0 MB  1/9537 entries  1:32 left  "
            "1.5 MB/s  in ...long-directory-name/big.bin 25%"},
      {80, "[#####..............]   30%  27.0/90.0 MB  1/9537 entries  1:32 left  1.5 MB/s"},
      {60, "[####..........]   30%  27.0/90.0 MB  1:32 left"},
      // Too narrow for the fields that always stay: cut.
      {30, "[###.......]   30%  27.0/90.0"},
  };
  for (const Case& test : cases) {
    std::string line = vandolin::writingLine(progress, 92.4, 1'500'000, test.width);
    EXPECT_EQ(line, test.line) << test.width;
    EXPECT_LT(line.size(), test.width);
  }
}

TEST(ProgressTest, HumanSizesRoundWithoutShowingAThousandOfAUnit) {
  for (auto [bytes, text] : std::vector<std::pair<uint64_t, std::string>>{
           {0, "0 bytes"}, {999, "999 bytes"}, {1000, "1.0 kB"}, {999'949, "999.9 kB"}, {999'950, "1.0 MB"},
           {27'049'999, "27.0 MB"}, {1'200'000'000, "1.2 GB"}}) {
    EXPECT_EQ(vandolin::humanSize(bytes), text) << bytes;
  }
}

}  // namespace
