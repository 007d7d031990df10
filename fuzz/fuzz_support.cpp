/*
 * Turns a failure that would end the process into a long jump back to the caller, cuts inputs into
 * fields, and keeps a scratch tree that is compared with its expected listing after an input. A
 * target calls freshDirectory, enterWorkingDirectory, the code under test, leaveWorkingDirectory
 * and checkAndClear, in that order. A difference ends in finding, which prints one line and
 * aborts, so that the fuzzer records a crash.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support.h"

namespace fuzzsupport {

namespace {

// One buffer for the process: a runTrapped inside another's body would overwrite the outer return
// point.
sigjmp_buf trapJump;

void jumpOut() { siglongjmp(trapJump, 1); }
void jumpOutOnSignal(int) { siglongjmp(trapJump, 1); }

[[noreturn]] void finding(const std::string& what) {
  fprintf(stderr, "FINDING: %s\n", what.c_str());
  abort();
}

const char sentinelText[] = "untouched\n";

}  // namespace

bool runTrapped(const std::function<void()>& body, bool catchAbort) {
  struct sigaction previous = {};
  if (catchAbort) {
    struct sigaction action = {};
    action.sa_handler = jumpOutOnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, &previous);
  }
  // Set only after body returns, so a jump finds it unchanged and its value stays defined without
  // volatile.
  bool finished = false;
  // Saves the signal mask: abort() leaves SIGABRT blocked in its handler.
  if (sigsetjmp(trapJump, 1) == 0) {
    setFailureCleanup(jumpOut);
    body();
    finished = true;
  }
  // Reached on both paths. Left installed, the hook would let a later failure jump into a frame
  // that has returned.
  setFailureCleanup(nullptr);
  if (catchAbort) sigaction(SIGABRT, &previous, nullptr);
  return finished;
}

std::vector<std::optional<std::string>> splitFields(std::string_view input, char separator, size_t count) {
  std::vector<std::optional<std::string>> fields(count);
  size_t start = 0;
  // The test is <= so that a trailing separator yields an empty field: "a\n" cut at '\n' with
  // count 3 gives "a", "" and an absent one. Text past the last wanted field is dropped.
  for (size_t i = 0; i < count && start <= input.size(); ++i) {
    size_t end = input.find(separator, start);
    if (end == std::string_view::npos) end = input.size();
    fields[i] = std::string(input.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) finding("cannot list " + path);
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

Arena::Arena() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/vandolin-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) finding("mkdtemp");
  root_ = pattern;
  sentinel_ = root_ + "/sentinel";
  cwd_ = root_ + "/cwd";
  work_ = root_ + "/work";
  for (const std::string& dir : {sentinel_, cwd_, work_}) mkdir(dir.c_str(), 0700);
  FILE* keep = fopen((sentinel_ + "/keep").c_str(), "w");
  if (keep == nullptr) finding("cannot write the sentinel");
  fputs(sentinelText, keep);
  fclose(keep);
  // The process's end takes the arena along; a crash leaves it for a look.
  static std::string removeAtExit;
  // atexit takes a plain function, which cannot capture root_. The static is constructed before
  // the handler is registered, so it is destroyed after the handler runs.
  removeAtExit = root_;
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(removeAtExit, ignored);
  });
}

void Arena::enterWorkingDirectory() {
  savedCwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (savedCwd_ < 0 || chdir(cwd_.c_str()) != 0) finding("chdir");
}

void Arena::leaveWorkingDirectory() {
  if (fchdir(savedCwd_) != 0) finding("fchdir");
  close(savedCwd_);
}

std::string Arena::freshDirectory() {
  std::string pattern = work_ + "/inputXXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) finding("mkdtemp");
  return pattern;
}

void Arena::checkAndClear(const std::string& directory) {
  // directory must be a direct child of work_; the + 1 skips the slash between them.
  std::string base = directory.substr(work_.size() + 1);
  if (listDirectory(work_) != std::vector<std::string>{base}) finding("an entry appeared beside " + directory);
  if (listDirectory(root_) != std::vector<std::string>{"cwd", "sentinel", "work"}) finding("the arena root changed");
  if (!listDirectory(cwd_).empty()) finding("an entry appeared in the working directory");
  if (listDirectory(sentinel_) != std::vector<std::string>{"keep"}) finding("the sentinel directory changed");
  // Two bytes more than the 10 expected, so a grown file reads as 11 or 12 and fails the length
  // test; at exactly 10 the zero fill ends the string for strcmp.
  char text[sizeof sentinelText + 1] = {};
  int fd = open((sentinel_ + "/keep").c_str(), O_RDONLY | O_NOFOLLOW);
  ssize_t got = fd >= 0 ? read(fd, text, sizeof text) : -1;
  if (fd >= 0) close(fd);
  if (got != static_cast<ssize_t>(sizeof sentinelText - 1) || strcmp(text, sentinelText) != 0) {
    finding("the sentinel file changed");
  }
  // Entries may have been made read-only; the launcher's own purge copes.
  std::error_code ignored;
  std::filesystem::permissions(directory, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(directory, ignored);
  if (std::filesystem::exists(directory)) finding("cannot remove " + directory);
}

}  // namespace fuzzsupport

