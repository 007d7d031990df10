// Where the packer cuts the entry stream into frames: a small stream stays
// one frame; otherwise frames keep near the frame size, each begins at a
// record or at a cut step inside a file's contents, and says which.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attached_format.h"
#include "container_writer.h"

namespace {

using vandolin::FramePlan;
using vandolin::TreeEntry;

constexpr uint64_t frameSize = 1 << 20;
constexpr uint64_t step = attachedformat::frameCutAlignment;

TreeEntry file(const std::string& name, uint64_t size) {
  TreeEntry entry;
  entry.name = name;
  entry.size = size;
  return entry;
}

TreeEntry link(const std::string& name, const std::string& target) {
  TreeEntry entry;
  entry.name = name;
  entry.symlink = true;
  entry.target = target;
  return entry;
}

// A frames value of 0 leaves the count unchecked; the checks on each frame still apply.
struct PlanCase {
  const char* name;
  std::vector<TreeEntry> entries;
  size_t frames;
};

// The added i % 13 varies the sizes, so record starts do not fall at regular distances.
std::vector<TreeEntry> smallFiles(int count, uint64_t size) {
  std::vector<TreeEntry> entries;
  for (int i = 0; i < count; ++i) entries.push_back(file("d/f" + std::to_string(i), size + i % 13));
  return entries;
}

std::vector<PlanCase> planCases() {
  std::vector<PlanCase> cases;
  // With no entries the stream is just the end marker, which still needs one frame.
  cases.push_back({"empty", {}, 1});
  cases.push_back({"just_within_one_frame", {file("run", frameSize - 20)}, 1});
  cases.push_back({"small_files", smallFiles(5000, 700), 4});
  // The 12345 bytes beyond nine frame sizes must be absorbed by the nine frames, not given a
  // tenth.
  cases.push_back({"one_file_of_many_frames", {file("run", 10), file("big", 9 * frameSize + 12345)}, 9});
  std::vector<TreeEntry> mixed = smallFiles(900, 1000);
  mixed.push_back(link("l1", "d/f1"));
  mixed.push_back(file("huge", 3 * frameSize + step / 2));
  mixed.push_back(link("l2", "huge"));
  mixed.push_back(file("half", frameSize / 2 + 1));
  mixed.push_back(file("tail", 3));
  cases.push_back({"mixed", mixed, 0});
  return cases;
}

class FramePlanTest : public testing::TestWithParam<PlanCase> {};

// Rebuilds the stream layout from recordSize alone, then holds each planned frame against it.
TEST_P(FramePlanTest, FramesCoverTheStreamNearTheFrameSizeCutWhereAllowed) {
  const PlanCase& test = GetParam();
  std::vector<FramePlan> plan = vandolin::planFrames(test.entries, frameSize);
  if (test.frames != 0) {
    EXPECT_EQ(plan.size(), test.frames);
  }

  // Where each record and its contents begin.
  std::vector<uint64_t> starts, contentStarts, ends;
  uint64_t position = 0;
  for (const TreeEntry& entry : test.entries) {
    starts.push_back(position);
    position += vandolin::recordSize(entry);
    // A file's contents are the last size bytes of its record. A link has none, so its end
    // position merely keeps the three vectors aligned by index.
    contentStarts.push_back(entry.symlink ? position : position - entry.size);
    ends.push_back(position);
  }
  uint64_t streamSize = position + attachedformat::endMarkerSize;
  // This makes starts one longer than the entries, so a frame may begin at the end marker with
  // leadEntry equal to the entry count.
  starts.push_back(position);  // the end marker

  ASSERT_FALSE(plan.empty());
  uint64_t expectedOffset = 0;
  for (size_t f = 0; f < plan.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const FramePlan& frame = plan[f];
    EXPECT_EQ(frame.decodedOffset, expectedOffset);
    expectedOffset += frame.decodedSize;
    // The bounds are 1,572,865 bytes above and 524,288 below; the last frame is exempt from the
    // lower one, since it takes whatever remains.
    EXPECT_LE(frame.decodedSize, frameSize + frameSize / 2 + 1);
    if (f + 1 < plan.size()) {
      EXPECT_GE(frame.decodedSize, frameSize / 2);
    }

    size_t lead = frame.leadEntry;
    ASSERT_LT(lead, starts.size());
    // Zero means the frame begins exactly at a record or the end marker, so there is no file to
    // name as continued.
    if (frame.firstRecord == 0) {
      EXPECT_EQ(starts[lead], frame.decodedOffset);
      EXPECT_TRUE(frame.leadName.empty());
    } else {
      ASSERT_LT(lead, test.entries.size());
      EXPECT_FALSE(test.entries[lead].symlink);
      EXPECT_EQ(frame.leadName, test.entries[lead].name);
      EXPECT_EQ(contentStarts[lead] + frame.leadContentOffset, frame.decodedOffset);
      // The cut step is counted from the start of the file's contents, not of the stream. Offset 0
      // is excluded below, so a continued file has at least one step of contents in earlier
      // frames.
      EXPECT_EQ(frame.leadContentOffset % step, 0u);
      EXPECT_GT(frame.leadContentOffset, 0u);
      // firstRecord is the distance to the next record start, capped at the frame's end. In a
      // frame of 1,000,000 bytes, a file with 300,000 bytes left gives 300,000, and one with
      // 5,000,000 left gives 1,000,000.
      EXPECT_EQ(frame.firstRecord, std::min(ends[lead] - frame.decodedOffset, frame.decodedSize));
    }
  }
  // Together with the offset check in the loop, this shows that the frames cover the stream
  // without gap or overlap, end marker included.
  EXPECT_EQ(expectedOffset, streamSize);
}

INSTANTIATE_TEST_SUITE_P(Cases, FramePlanTest, testing::ValuesIn(planCases()),
                         [](const testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

}  // namespace
