// Helpers for tests that start processes: run a command or a function in a
// child, capture its output and status, and manage scratch directories.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int waitStatus = 0;
  std::string out;
  std::string err;

  bool exited() const;
  int exitCode() const;     // -1 when it did not exit normally
  int termSignal() const;   // 0 when it was not ended by a signal
  std::string describe() const;  // status, stdout and stderr, for failure messages
};

struct RunOptions {
  // Variables to set (value) or remove (nullopt) in the child's environment,
  // on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;                 // written to standard input, then closed
  std::string workingDirectory;      // empty: inherit
  std::optional<std::string> argv0;  // argument zero if not argv[0]
  double timeoutSeconds = 60;        // SIGKILL after this; the test then fails
};

inline RunOptions withEnv(std::map<std::string, std::optional<std::string>> env) {
  RunOptions options;
  options.env = std::move(env);
  return options;
}

// Runs argv[0] (looked up through PATH when it has no '/') with options.
ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs body in a forked child with stdout and stderr captured; the child
// exits 0 when body returns.
ProcessResult runInChild(const std::function<void()>& body);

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

// The packer built with this tree.
std::string vandolinBinary();
// Runs the packer with args; fails the current test when it does not exit 0.
ProcessResult runVandolin(const std::vector<std::string>& args);
// Packs appDir into output with the extra pack arguments and returns output.
std::string packProgram(const std::string& appDir, const std::string& output,
                        const std::vector<std::string>& extraArgs = {});
// Links a ready-made attached-data file into a launcher.
std::string linkProgram(const std::string& container, const std::string& output,
                        const std::vector<std::string>& extraArgs = {});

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
