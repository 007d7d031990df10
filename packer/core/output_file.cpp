/*
 * Keeps unfinished output away from its final name and clears it up when a command fails or is
 * interrupted. OutputFile fills a temporary file that commit renames; until then its destructor
 * unlinks it, and WorkDirectory's destructor removes the whole directory. Both also copy their
 * paths into fixed global buffers, which onSignal reads because a signal skips the destructors.
 * The handler runs only once removeTemporariesOnSignals has installed it.
 */
#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "failure.h"
#include "progress.h"

namespace vandolin {

namespace {

// Paths that a signal handler removes: fixed slots, since the handler may
// not allocate. The work directory holds only files, so unlinking its
// entries and then the directory is enough.
constexpr int slotCount = 4;
constexpr size_t slotSize = 4096;
// An empty first byte marks a free slot, so clearing that byte is enough to forget a path. The
// buffers are static and start out zeroed.
char temporaryPaths[slotCount][slotSize];
// There is room for one name: a second WorkDirectory alive at the same time would replace the
// first one's.
char workDirectory[slotSize];

void remember(const std::string& path) {
  for (auto& slot : temporaryPaths) {
    if (slot[0] == '\0' && path.size() < slotSize) {
      std::memcpy(slot, path.c_str(), path.size() + 1);
      return;
    }
  }
}

void forget(const std::string& path) {
  for (auto& slot : temporaryPaths) {
    if (path == slot) slot[0] = '\0';
  }
}

void onSignal(int signalNumber) {
  // The prompt that follows the packer's death starts on a clean line.
  eraseStatusLineForSignal();
  for (auto& slot : temporaryPaths) {
    if (slot[0] != '\0') unlink(slot);
  }
  if (workDirectory[0] != '\0') {
    {
      Descriptor dir(open(workDirectory, O_RDONLY | O_DIRECTORY));
      if (dir.get() >= 0) {
        for (const char* name : workFiles) unlinkat(dir.get(), name, 0);
      }
    }
    rmdir(workDirectory);
  }
  // The default action is restored and the signal sent again, so that the parent process sees a
  // death by signal. The signal is blocked while its handler runs and takes effect on return.
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

}  // namespace

WorkDirectory::WorkDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vandolin-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) failWithErrno("cannot make a work directory in " + pattern);
  path_ = pattern;
  if (path_.size() < slotSize) std::memcpy(workDirectory, path_.c_str(), path_.size() + 1);
}

WorkDirectory::~WorkDirectory() {
  workDirectory[0] = '\0';
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

OutputFile::OutputFile(std::string finalPath) : finalPath_(std::move(finalPath)) {
  // rename() would refuse it too, but only after all the work.
  struct stat info;
  if (stat(finalPath_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw Failure("cannot write " + printable(finalPath_) + ": it is a directory");
  }
  std::filesystem::path target(finalPath_);
  // With 100 bytes of base name the temporary name has 117 bytes, within the usual limit of 255,
  // even when the final name is close to that limit. It stays in the target's directory because
  // rename cannot cross file systems.
  std::string base = target.filename().string().substr(0, 100);
  std::string dir = target.parent_path().string();
  tempPath_ = (dir.empty() ? std::string() : dir + "/") + "." + base + ".vandolin-XXXXXX";
  fd_.reset(mkostemp(tempPath_.data(), O_CLOEXEC));
  if (fd_.get() < 0) failWithErrno("cannot write " + printable(finalPath_));
  remember(tempPath_);
}

OutputFile::~OutputFile() {
  fd_.reset();
  if (!committed_) {
    unlink(tempPath_.c_str());
    forget(tempPath_);
  }
}

namespace {

void copyBetween(int in, int out, const std::string& from, const std::string& to) {
  std::vector<char> buffer(size_t{1} << 20);
  for (;;) {
    ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failWithErrno("cannot read " + printable(from));
    if (got == 0) return;
    if (!writeAll(out, {buffer.data(), static_cast<size_t>(got)})) failWithErrno("cannot write " + printable(to));
  }
}

}  // namespace

void OutputFile::copyFrom(const std::string& path) {
  Descriptor in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) failWithErrno("cannot read " + printable(path));
  copyBetween(in.get(), fd_.get(), path, finalPath_);
}

void copyFile(const std::string& from, const std::string& to) {
  Descriptor in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) failWithErrno("cannot read " + printable(from));
  Descriptor out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) failWithErrno("cannot write " + printable(to));
  copyBetween(in.get(), out.get(), from, to);
}

void OutputFile::commit() {
  // umask can be read only by setting it, hence the second call to restore it. A mask of 022 gives
  // 0755; 0177 leaves 0600, which S_IXUSR makes 0700.
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd_.get(), (0777 & ~mask) | S_IXUSR) != 0) {
    failWithErrno("cannot make " + printable(finalPath_) + " executable");
  }
  if (!fd_.close()) failWithErrno("cannot write " + printable(finalPath_));
  if (rename(tempPath_.c_str(), finalPath_.c_str()) != 0) failWithErrno("cannot write " + printable(finalPath_));
  // Set only after the rename has succeeded: a throw before this leaves the temporary file to the
  // destructor.
  committed_ = true;
  forget(tempPath_);
}

void removeTemporariesOnSignals() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
}

}  // namespace vandolin
