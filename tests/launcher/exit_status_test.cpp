// The launcher's exit status for each way the program can end, from wait
// statuses encoded as the kernel reports them.
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "child.h"

namespace {

struct StatusCase {
  const char* name;
  int waitStatus;
  int expected;
  bool coreDumped;
};

TEST(ExitStatusFrom, CodeOr128PlusSignalWhateverTheCoreBit) {
  const StatusCase cases[] = {
      {"exit 0", W_EXITCODE(0, 0), 0, false},
      {"exit 1", W_EXITCODE(1, 0), 1, false},
      {"exit 2", W_EXITCODE(2, 0), 2, false},
      {"exit 127", W_EXITCODE(127, 0), 127, false},
      {"exit 254", W_EXITCODE(254, 0), 254, false},
      {"exit 255", W_EXITCODE(255, 0), 255, false},
      {"SIGKILL", W_EXITCODE(0, SIGKILL), 128 + SIGKILL, false},
      {"SIGTERM", W_EXITCODE(0, SIGTERM), 128 + SIGTERM, false},
      {"SIGSEGV", W_EXITCODE(0, SIGSEGV), 128 + SIGSEGV, false},
      {"SIGQUIT with core", W_EXITCODE(0, SIGQUIT) | WCOREFLAG, 128 + SIGQUIT, true},
      {"SIGSEGV with core", W_EXITCODE(0, SIGSEGV) | WCOREFLAG, 128 + SIGSEGV, true},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows with a core really carry the bit, and only they.
    EXPECT_EQ(WIFSIGNALED(c.waitStatus) && WCOREDUMP(c.waitStatus), c.coreDumped);
    EXPECT_EQ(exitStatusFrom(c.waitStatus), c.expected);
  }
}

}  // namespace
