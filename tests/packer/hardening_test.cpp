// The packer reads files from anywhere: it must be built as hardened as the
// programs it writes.
#include <gtest/gtest.h>

#include <string>

#include "process.h"

namespace {

using namespace testsupport;

// Runs readelf over the vandolin binary and searches the printed text for the marks of each
// hardening: file type, binding at load, read-only relocations, segment flags and imported check
// functions. A missing GNU_STACK line ends the test, because the next step cuts the text from that
// position.
TEST(PackerHardening, IsPositionIndependentBoundNowWithReadOnlyRelocationsAndNoExecutableStack) {
  auto header = runProcess({"readelf", "-hW", vandolinBinary()});
  ASSERT_EQ(header.exitCode(), 0) << header.describe();
  EXPECT_NE(header.out.find("DYN (Position-Independent Executable file)"), std::string::npos) << header.out;

  auto dynamic = runProcess({"readelf", "-dW", vandolinBinary()});
  EXPECT_NE(dynamic.out.find("BIND_NOW"), std::string::npos) << dynamic.out;

  auto segments = runProcess({"readelf", "-lW", vandolinBinary()});
  EXPECT_NE(segments.out.find("GNU_RELRO"), std::string::npos) << segments.out;
  size_t stack = segments.out.find("GNU_STACK");
  ASSERT_NE(stack, std::string::npos) << segments.out;
  std::string stackLine = segments.out.substr(stack, segments.out.find('\n', stack) - stack);
  EXPECT_EQ(stackLine.find(" RWE "), std::string::npos) << stackLine;
  // With -W readelf prints a segment on a single line, so cutting from the hit to the newline
  // gives the flags of that segment alone. The search resumes one character past the last hit,
  // which visits the load segments in turn and ends at npos.
  for (size_t at = segments.out.find("LOAD"); at != std::string::npos; at = segments.out.find("LOAD", at + 1)) {
    std::string line = segments.out.substr(at, segments.out.find('\n', at) - at);
    EXPECT_EQ(line.find(" RWE "), std::string::npos) << "writable and executable: " << line;
  }

  // The stack protector's and fortified functions' checks are in.
  auto symbols = runProcess({"readelf", "--dyn-syms", "-W", vandolinBinary()});
  EXPECT_NE(symbols.out.find("__stack_chk_fail"), std::string::npos);
  EXPECT_NE(symbols.out.find("_chk@"), symbols.out.find("__stack_chk_fail@")) << "no fortified call";
}

}  // namespace
