// What the fuzz targets share: a way out of the launcher's failure paths
// without ending the process, and a scratch area whose surroundings are
// checked after every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzsupport {

// Runs body; a launcher fail* helper (through the failure clean-up) and,
// with catchAbort, abort() come back here instead of ending the process.
// True when body returned by itself.
bool runTrapped(const std::function<void()>& body, bool catchAbort = false);

// The input cut at separator: the first pieces as fields, absent when the
// input ran out before them.
std::vector<std::optional<std::string>> splitFields(std::string_view input, char separator, size_t count);

// A fresh directory tree below $TMPDIR for one fuzzer process:
//   root/sentinel/keep   must stay as made
//   root/cwd/            the working directory, must stay empty
//   root/work/           holds one input's directory at a time
class Arena {
 public:
  Arena();
  const std::string& work() const { return work_; }
  // The code under test runs in cwd, which must stay empty; libFuzzer's
  // relative paths need the original working directory back.
  void enterWorkingDirectory();
  void leaveWorkingDirectory();
  // A new empty directory below work(), as returned by mkdtemp.
  std::string freshDirectory();
  // Aborts (a finding) when anything outside directory changed: work()
  // holds only directory, the sentinel and cwd are as made. Then removes
  // directory with everything in it.
  void checkAndClear(const std::string& directory);

 private:
  std::string root_, sentinel_, cwd_, work_;
  int savedCwd_ = -1;
};

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> listDirectory(const std::string& path);

}  // namespace fuzzsupport

namespace fuzzsupport {

// The environment of one expansion, from '\n'-separated fields: HOME,
// TMPDIR, XDG_CACHE_HOME, TAVRIN_ONEFILE_PARENT, TAVRIN_ONEFILE_RANDOM,
// TAVRIN_ONEFILE_TIME_US, TAVRIN_ONEFILE_START and the launcher's path; a
// missing field leaves the variable unset (the path: /proc/self/exe).
struct SpecEnvironment {
  std::optional<std::string> home, tmpdir, cache, parent, random, timeUs, start, program;
  // Sets the variables and the path for this process.
  void apply() const;
};
inline constexpr size_t specEnvironmentFields = 8;
SpecEnvironment specEnvironment(const std::vector<std::optional<std::string>>& fields, size_t first);

}  // namespace fuzzsupport
