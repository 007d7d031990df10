// The stub's memcpy and memmove against a byte-by-byte copy, over the sizes
// where the code changes strategy, every misalignment and overlaps both ways;
// copies into a streamed range as well as elsewhere.
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "byte_copy.h"
#include "support.h"

namespace {

const size_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 66, 79, 80, 81,
                        127, 128, 129, 255, 1000, 4095, 4096, 4097, 70001};

std::vector<unsigned char> pattern(size_t n) {
  std::vector<unsigned char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  return bytes;
}

TEST(ByteCopy, CopiesEverySizeAtEveryAlignmentAndNothingBeyond) {
  for (bool streamed : {false, true}) {
    for (size_t n : sizes) {
      for (size_t from = 0; from < 16; ++from) {
        // Past the first cache line too, so that streamed copies start at
        // every offset within one.
        for (size_t to = 0; to < 80; to += streamed ? 5 : 3) {
          std::vector<unsigned char> source = pattern(n + 32);
          std::vector<unsigned char> destination(n + 96, 0xEE);
          if (streamed) streamCopiesInto(destination.data(), destination.data() + destination.size());
          vandolinCopy(destination.data() + to, source.data() + from, n);
          streamCopiesInto(nullptr, nullptr);
          std::vector<unsigned char> expected(n + 96, 0xEE);
          for (size_t i = 0; i < n; ++i) expected[to + i] = source[from + i];
          ASSERT_EQ(destination, expected) << "n " << n << " from " << from << " to " << to << " streamed " << streamed;
        }
      }
    }
  }
}

TEST(ByteCopy, MovesOverlappingRangesBothWays) {
  for (size_t n : sizes) {
    for (long shift : {-70L, -33L, -17L, -16L, -15L, -8L, -1L, 1L, 7L, 15L, 16L, 17L, 33L, 70L}) {
      std::vector<unsigned char> buffer = pattern(n + 160);
      std::vector<unsigned char> expected = buffer;
      size_t from = 80;
      size_t to = static_cast<size_t>(static_cast<long>(from) + shift);
      std::vector<unsigned char> original(buffer.begin() + from, buffer.begin() + from + n);
      for (size_t i = 0; i < n; ++i) expected[to + i] = original[i];
      vandolinMove(buffer.data() + to, buffer.data() + from, n);
      ASSERT_EQ(buffer, expected) << "n " << n << " shift " << shift;
    }
  }
}

}  // namespace
