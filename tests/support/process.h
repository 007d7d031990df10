// Helpers for tests that start processes: run a command or a function in a
// child, capture its output and status, and manage scratch directories.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_messages.h"

namespace testsupport {

// A line of the launcher's catalogue as a run prints it, with its newline.
inline std::string launcherLine(const char* message) { return std::string(message) + "\n"; }
// A line of the catalogue that is a format (it ends with its newline),
// filled in as the run fills it.
template <typename... Arguments>
std::string launcherLine(const char* format, Arguments... arguments) {
  int length = std::snprintf(nullptr, 0, format, arguments...);
  std::string line(static_cast<size_t>(length), '\0');
  std::snprintf(line.data(), line.size() + 1, format, arguments...);
  return line;
}

struct ProcessResult {
  int waitStatus = 0;
  std::string out;  // with RunOptions::terminal, everything the terminal showed
  std::string err;

  bool exited() const;
  int exitCode() const;     // -1 when it did not exit normally
  int termSignal() const;   // 0 when it was not ended by a signal
  std::string describe() const;  // status, stdout and stderr, for failure messages
};

// Every child starts with default actions for all signals but ignoredSignals,
// the mask blockedSignals, and no core dumps unless coreDumps is set, so a
// test sees the same start whatever the test process itself changed.
struct RunOptions {
  // Variables to set (value) or remove (nullopt) in the child's environment,
  // on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;                 // written to standard input, then closed
  std::string workingDirectory;      // empty: inherit
  // The argument vector, if not the command itself; it may be empty.
  std::optional<std::vector<std::string>> argv;
  double timeoutSeconds = 60;        // from the start; then SIGKILL and a test failure
  std::vector<int> ignoredSignals;
  std::vector<int> blockedSignals;
  bool ownProcessGroup = false;
  // Standard input, output and error on a new pseudo-terminal (of
  // terminalColumns x 40) that is the child's controlling terminal; its
  // output arrives in out.
  bool terminal = false;
  unsigned short terminalColumns = 120;
  bool coreDumps = false;            // core size limit raised to the hard limit
  // The processors the child may run on (sched_setaffinity); empty: the
  // test's own.
  std::vector<int> processors;
  // Resource limits set in the child, soft and hard alike (RLIMIT_AS, ...).
  std::vector<std::pair<int, uint64_t>> limits;
  // The user (and group) the child becomes, after its limits are set, with
  // no supplementary groups; the test must be root.
  std::optional<uid_t> user;
};

inline RunOptions withEnv(std::map<std::string, std::optional<std::string>> env) {
  RunOptions options;
  options.env = std::move(env);
  return options;
}

// A running child whose output is read as it comes. The child is set up
// without allocating, so processes may be started from several threads.
class Process {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs command[0], looked up through PATH when it has no '/'.
  explicit Process(const std::vector<std::string>& command, const RunOptions& options = {});
  // Runs body in a forked copy of the test; the copy exits 0 when body returns.
  explicit Process(const std::function<void()>& body, const RunOptions& options = {});
  // Kills what is still running and collects it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return result_.out; }  // read so far
  int terminal() const { return terminal_; }  // the controlling side, or -1
  // Closes the controlling side, which hangs the terminal up; its output is
  // no longer read.
  void hangUp();
  // Reads until standard output contains text; false at the deadline or end.
  bool waitForOutput(const std::string& text, double seconds);
  // Reads both streams to their end and collects the child (a child the test
  // collected itself leaves waitStatus 0). At the timeout the child and
  // everything it started are killed and the test fails.
  ProcessResult finish();
  bool timedOut() const { return timedOut_; }
  Clock::time_point endedAt() const { return endedAt_; }  // when finish() collected it

 private:
  void start(const std::vector<std::string>* command, const std::function<void()>* body,
             const RunOptions& options);
  bool readOnce(Clock::time_point deadline);
  bool pump(Clock::time_point deadline);
  void collect(bool failOnTimeout);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int in_ = -1;
  int terminal_ = -1;
  std::string input_;
  size_t inputWritten_ = 0;
  double timeoutSeconds_ = 60;
  Clock::time_point deadline_;
  bool finished_ = false;
  bool timedOut_ = false;
  Clock::time_point endedAt_;
  ProcessResult result_;
};

// A command or a function in a child, run to its end.
ProcessResult runProcess(const std::vector<std::string>& command, const RunOptions& options = {});
ProcessResult runInChild(const std::function<void()>& body, const RunOptions& options = {});

// Lines of text that are equal to line.
int countLines(const std::string& text, const std::string& line);
// Polls for a path (lstat) until the deadline.
bool waitForPath(const std::string& path, double seconds);

// Deterministic bytes that do not compress, from a seed.
std::string randomBytes(size_t size, uint64_t seed);

// Everything below a directory, links not followed, keyed by relative name.
struct TreeEntry {
  enum class Kind { file, directory, link, other };
  Kind kind = Kind::other;
  std::string contents;     // a file's contents or a link's target
  bool executable = false;  // a file its owner may run
  // Filled by snapshotTree only when asked: who owns the entry and its
  // permission bits (07777).
  std::optional<std::pair<uid_t, mode_t>> ownership;

  static TreeEntry file(std::string contents, bool executable = false);
  static TreeEntry link(std::string target);
  static TreeEntry directory();
  bool operator==(const TreeEntry&) const = default;
};
void PrintTo(const TreeEntry& entry, std::ostream* out);
using Tree = std::map<std::string, TreeEntry>;
// Everything below root, links not followed; with ownership, owners and
// permission bits too, for checks that nothing at all was touched.
Tree snapshotTree(const std::string& root, bool withOwnership = false);

// A fresh directory below TMPDIR (or /tmp), removed with everything in it,
// permissions notwithstanding, when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& contents, int mode = 0644);
std::string readFile(const std::string& path);
bool pathExists(const std::string& path);  // lstat: a dangling link exists

// The mark a run of this user leaves beside its directory (made when
// missing): ".<name><suffix>", mode 0600, holding the record that names the
// directory, written byte by byte here: tag, device, inode, days. What a
// killed run leaves, so the next run, a sweep or `cache clean` may remove it.
void markAsRunsOwn(const std::string& directory, const std::string& suffix = ".vandolin", uint32_t keepDays = 0);

// The packer built with this tree.
std::string vandolinBinary();
// Runs the packer with args; fails the current test when it does not exit 0.
ProcessResult runVandolin(const std::vector<std::string>& args);
// `vandolin try program args...`: the program in an empty root, with the
// environment options give it. std::nullopt when this machine cannot make
// such a root (status 125 and the packer's line saying so); the caller
// skips then.
std::optional<ProcessResult> tryProgram(const std::string& program, const std::vector<std::string>& args = {},
                                        const RunOptions& options = {},
                                        const std::optional<std::string>& tmpDir = std::nullopt);
// Packs appDir into output with the extra pack arguments and returns output.
std::string packProgram(const std::string& appDir, const std::string& output,
                        const std::vector<std::string>& extraArgs = {});
// Links a ready-made attached-data file into a launcher.
std::string linkProgram(const std::string& container, const std::string& output,
                        const std::vector<std::string>& extraArgs = {});
// How the packer refuses: status 1, one line on standard error that begins
// "vandolin: ", and nothing at outputPath (empty: the command writes none).
testing::AssertionResult isRefusal(const ProcessResult& result, const std::string& outputPath = "");

// Attached data written by hand: entries in order, the end marker, one zstd
// frame (made with libzstd at level 1), and the trailer. Independent of the
// packer's writer so the two cannot share a mistake.
struct RawEntry {
  std::string name;
  std::string contents;  // file contents, or the link target for a link
  bool executable = false;
  bool symlink = false;
  unsigned char extraFlags = 0;  // or-ed into the flags byte
};
std::string entryStream(const std::vector<RawEntry>& entries, bool endMarker = true);
std::string zstdFrame(const std::string& content, int level = 1, bool checksum = false);
std::string container(const std::string& frame);  // "ZQV" + frame + trailer

}  // namespace testsupport
