// The decoded-data reader, driven by frames made here with libzstd.
#include <gtest/gtest.h>
#include <zstd.h>

#include <ostream>
#include <string>
#include <vector>

#include "payload.h"
#include "process.h"

using testsupport::container;
using testsupport::runInChild;
using testsupport::zstdFrame;

namespace {

// Compressible but not trivial, so the decoder emits many full blocks.
std::string sampleContent(size_t size) {
  // Each seventh index keeps its byte from randomBytes and the rest become a letter that changes
  // every 1000 bytes, wrapping after 26000. Index 1001 is 7 * 143 and keeps its byte; index 1002
  // becomes 'b'.
  std::string content = testsupport::randomBytes(size, 42);
  for (size_t i = 0; i < size; ++i) {
    if (i % 7 != 0) content[i] = static_cast<char>('a' + (i / 1000) % 26);
  }
  return content;
}

// Streams content without a known size, so the frame keeps windowLog.
std::string streamedFrame(const std::string& content, int windowLog) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
  // The loop below never grows this buffer, so it must hold the whole frame from the start.
  std::string out(ZSTD_compressBound(content.size()) + 1024, '\0');
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{content.data(), content.size(), 0};
  // Starting with ZSTD_e_continue matters: had the first call been ZSTD_e_end with all the input,
  // zstd would know the content size and could shrink the window to fit it.
  ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
  // ZSTD_e_end returns how much is still to be flushed, and 0 once the frame is complete.
  while (ZSTD_compressStream2(context, &output, &input, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(context);
  out.resize(output.pos);
  return out;
}

// Only the address and length are handed over, so the tests keep attached alive until they have
// finished reading.
void openOn(const std::string& attached) {
  openPayloadStream(reinterpret_cast<const unsigned char*>(attached.data()), attached.size());
}

// Makes one readPayloadBytes call per size, each into a fresh zero-filled buffer, so bytes a call
// failed to write would show up as zeros in the joined result.
std::string readAll(const std::vector<uint64_t>& readSizes) {
  std::string got;
  for (uint64_t size : readSizes) {
    std::string piece(size, '\0');
    readPayloadBytes(piece.data(), size);
    got += piece;
  }
  return got;
}

// The sizes must not be empty, because they are indexed modulo their count, and must not all be 0,
// or the planning loop would never end.
struct ReadPattern {
  const char* name;
  std::vector<uint64_t> sizes;  // repeated until the content is used up
};

void PrintTo(const ReadPattern& pattern, std::ostream* out) { *out << pattern.name; }

class PayloadReadSizes : public testing::TestWithParam<ReadPattern> {};

// Plans reads that add up to exactly the content's length, runs them against one stream and
// compares the joined pieces with the original.
TEST_P(PayloadReadSizes, DeliversTheStreamInOrderWithNothingLostOrRepeated) {
  const std::string content = sampleContent(700000);
  const std::string attached = container(zstdFrame(content, 3, true));
  openOn(attached);
  EXPECT_EQ(payloadStream.input.pos, 0u) << "set-up must decode nothing";
  EXPECT_EQ(payloadStream.output.size, 0u) << "set-up must decode nothing";

  std::vector<uint64_t> plan;
  uint64_t planned = 0;
  for (size_t i = 0; planned < content.size(); ++i) {
    // The last read is cut to what remains. With 32768 the plan is 21 full reads, 688128 bytes,
    // and then one of 11872.
    uint64_t size = std::min<uint64_t>(GetParam().sizes[i % GetParam().sizes.size()],
                                       content.size() - planned);
    plan.push_back(size);
    planned += size;
  }
  std::string got = readAll(plan);
  releasePayloadStream();
  ASSERT_EQ(got.size(), content.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 700000-byte strings.
  EXPECT_TRUE(got == content) << "decoded bytes differ";
}

// zstd blocks hold at most 131072 bytes, so the sizes sit on and around that boundary. In
// "straddling" the read of 5 starts at offset 131071, one byte before it, and needs bytes from
// both sides.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PayloadReadSizes,
    testing::Values(ReadPattern{"single_bytes", {1}},
                    ReadPattern{"eight", {8}},
                    ReadPattern{"chunk", {32768}},
                    ReadPattern{"exact_block", {131072}},
                    ReadPattern{"block_plus_one", {131073}},
                    ReadPattern{"straddling", {1, 131070, 5, 32768, 7}},
                    ReadPattern{"one_read_over_several_refills", {650000}}),
    [](const testing::TestParamInfo<ReadPattern>& info) { return info.param.name; });

TEST(PayloadStream, ReadOfZeroBytesTouchesNothing) {
  const std::string attached = container(zstdFrame("abc"));
  openOn(attached);
  // With a size of 0 the destination may be null, and the stream must stay as set-up left it.
  readPayloadBytes(nullptr, 0);
  EXPECT_EQ(payloadStream.input.pos, 0u);
  EXPECT_EQ(payloadStream.output.size, 0u);

  char first;
  readPayloadBytes(&first, 1);
  EXPECT_EQ(first, 'a');
  // A copy of the whole state, taken once data has been decoded, so that the second empty read is
  // checked in the middle of a stream too.
  const auto before = payloadStream;
  readPayloadBytes(&first, 0);
  EXPECT_EQ(payloadStream.input.pos, before.input.pos);
  EXPECT_EQ(payloadStream.output.pos, before.output.pos);
  EXPECT_EQ(payloadStream.output.size, before.output.size);
  releasePayloadStream();
}

TEST(PayloadStream, DecoderCallWithoutOutputIsFollowedByAnother) {
  // A skippable frame ahead of the data: the decoder takes it in and
  // produces nothing, while input remains.
  const std::string skippable("\x50\x2a\x4d\x18\x04\x00\x00\x00wxyz", 12);
  const std::string attached = container(skippable + zstdFrame("payload"));
  openOn(attached);
  char got[7];
  readPayloadBytes(got, sizeof got);
  EXPECT_EQ(std::string(got, sizeof got), "payload");
  // The input's size counts the 8-byte trailer as well, so stopping 8 short of it means that both
  // frames were consumed and the trailer was left alone.
  EXPECT_EQ(payloadStream.input.pos, payloadStream.input.size - 8) << "both frames, not the trailer";
  releasePayloadStream();
}

// The attached bytes go to openOn unchanged; readSize has to be large enough for the read to reach
// the fault.
struct DecodeFailure {
  const char* name;
  std::string attached;
  uint64_t readSize;
};

void PrintTo(const DecodeFailure& failure, std::ostream* out) { *out << failure.name; }

class PayloadDecodeFailure : public testing::TestWithParam<DecodeFailure> {};

// A failed read ends the process, so it runs in a child, whose status and output are then checked.
// The message belongs on standard output, and standard error stays empty.
TEST_P(PayloadDecodeFailure, EndsWithTheDecodeMessageAndStatus2) {
  const DecodeFailure& failure = GetParam();
  auto result = runInChild([&] {
    openOn(failure.attached);
    std::string sink(failure.readSize, '\0');
    readPayloadBytes(sink.data(), sink.size());
  });
  EXPECT_EQ(result.exitCode(), 2) << result.describe();
  EXPECT_EQ(result.out, testsupport::launcherLine(launchermessages::decodeFailure));
  EXPECT_EQ(result.err, "");
}

DecodeFailure damaged() {
  std::string content = sampleContent(200000);
  std::string frame = zstdFrame(content, 3, true);
  // XOR with a value other than zero is certain to change the byte, here one in the middle of the
  // frame.
  frame[frame.size() / 2] ^= 0x5a;
  return {"damaged_frame", container(frame), content.size()};
}

DecodeFailure truncated() {
  std::string content = sampleContent(200000);
  std::string frame = zstdFrame(content, 3, true);
  // The read asks for the full 200000 bytes, so it has to run into the missing half.
  frame.resize(frame.size() / 2);
  // No trailer: the input simply ends inside the frame.
  return {"truncated_frame", "ZQV" + frame, content.size()};
}

DecodeFailure hugeWindow() {
  // A window of 2^28 bytes is above zstd's default decoder limit of 2^27. One byte is enough to
  // ask for, since the window size stands in the frame's header.
  std::string content = sampleContent(1000);
  return {"window_2_pow_28", container(streamedFrame(content, 28)), 1};
}

DecodeFailure pastTheEnd() {
  // More bytes wanted than the frame holds: the trailer follows the frame.
  return {"read_past_end", container(zstdFrame("short")), 6};
}

DecodeFailure notAFrame() { return {"not_a_frame", container("this is not zstd"), 1}; }

INSTANTIATE_TEST_SUITE_P(Cases, PayloadDecodeFailure,
                         testing::Values(damaged(), truncated(), hugeWindow(), pastTheEnd(),
                                         notAFrame()),
                         [](const testing::TestParamInfo<DecodeFailure>& info) {
                           return info.param.name;
                         });

}  // namespace
