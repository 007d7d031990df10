// Starting a packed program as a live process for signal tests: output is
// read as it comes, so a test can wait for the program's "ready" line before
// it sends anything, and the caller fixes the signal state the launcher
// starts with.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace launchharness {

struct SpawnOptions {
  std::string executable;
  std::vector<std::string> argv;  // may be empty: the program gets no arguments at all
  std::map<std::string, std::optional<std::string>> env;  // on top of the test's own
  std::vector<int> ignoredSignals;  // all others start with the default action
  std::vector<int> blockedSignals;  // the whole signal mask
  bool ownProcessGroup = false;
};

class Launch {
 public:
  explicit Launch(const SpawnOptions& options);
  ~Launch();
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  pid_t pid() const { return pid_; }
  // The pid from the program's "ready <pid>" line, or -1.
  pid_t programPid() const;
  const std::string& out() const { return result_.out; }

  // Reads standard output until it contains text; false at the deadline.
  bool waitForOutput(const std::string& text, double seconds);
  // Reads both streams to their end and collects the launcher. After
  // seconds, the launcher and the program are killed and timedOut() is set.
  testsupport::ProcessResult finish(double seconds);
  bool timedOut() const { return timedOut_; }
  // When finish() collected the launcher.
  std::chrono::steady_clock::time_point endedAt() const { return endedAt_; }

 private:
  bool readOnce(std::chrono::steady_clock::time_point deadline);
  bool pump(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool finished_ = false;
  bool timedOut_ = false;
  std::chrono::steady_clock::time_point endedAt_;
  testsupport::ProcessResult result_;
};

// Lines of text that are equal to line.
int countLines(const std::string& text, const std::string& line);
// Polls for a path (lstat) until the deadline.
bool waitForPath(const std::string& path, double seconds);

}  // namespace launchharness
