/*
 * Builds an output under a temporary name beside its final path and renames it into place on
 * commit, so the final path never shows a half-written file. The constructor makes the temporary,
 * copyAt fills it, and commit must come last, since it closes the descriptor. Without a successful
 * commit the destructor removes the temporary. A fixed table of paths shared with the signal
 * handler covers deaths by signal, where no destructor runs.
 */
#include "output_file.h"

#include <fcntl.h>
#include <pthread.h>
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
// not allocate.
constexpr int slotCount = 4;
constexpr size_t slotSize = 4096;
// An empty string marks a free slot; static storage starts them all that way.
char temporaryPaths[slotCount][slotSize];

// With no free slot, or a path of slotSize bytes or more, nothing is recorded and removal is left
// to the destructor.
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
  // The signal is blocked while its handler runs, so the raised one arrives on return and ends the
  // process with the default action, showing the parent the true cause.
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

}  // namespace

OutputFile::OutputFile(std::string finalPath) : finalPath_(std::move(finalPath)) {
  // rename() would refuse it too, but only after all the work.
  struct stat info;
  if (stat(finalPath_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw Failure("cannot write " + printable(finalPath_) + ": it is a directory");
  }
  std::filesystem::path target(finalPath_);
  std::string base = target.filename().string().substr(0, 100);
  std::string dir = target.parent_path().string();
  // The same directory keeps rename() within one file system. With the base cut to 100 bytes, the
  // name takes at most 1 + 100 + 16 = 117.
  tempPath_ = (dir.empty() ? std::string() : dir + "/") + "." + base + ".vandolin-XXXXXX";
  // A signal between making the file and remembering it would leave it.
  sigset_t removing;
  sigset_t previous;
  sigemptyset(&removing);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&removing, signalNumber);
  pthread_sigmask(SIG_BLOCK, &removing, &previous);
  fd_.reset(mkostemp(tempPath_.data(), O_CLOEXEC));
  if (fd_.get() >= 0) remember(tempPath_);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (fd_.get() < 0) failWithErrno("cannot write " + printable(finalPath_));
}

OutputFile::~OutputFile() {
  fd_.reset();
  if (!committed_) {
    // Unlinked before forgotten, so a signal in between still finds the path.
    unlink(tempPath_.c_str());
    forget(tempPath_);
  }
}

uint64_t OutputFile::copyAt(const std::string& path, uint64_t offset) {
  Descriptor in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) failWithErrno("cannot read " + printable(path));
  if (lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) failWithErrno("cannot write " + printable(finalPath_));
  std::vector<char> buffer(size_t{1} << 20);
  uint64_t copied = 0;
  for (;;) {
    ssize_t got = read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failWithErrno("cannot read " + printable(path));
    if (got == 0) return copied;
    if (!writeAll(fd_.get(), {buffer.data(), static_cast<size_t>(got)})) {
      failWithErrno("cannot write " + printable(finalPath_));
    }
    copied += static_cast<uint64_t>(got);
  }
}

void OutputFile::commit() {
  mode_t mask = umask(0);
  umask(mask);
  // mkostemp gives mode 0600; a umask of 022 makes this 0755.
  if (fchmod(fd_.get(), (0777 & ~mask) | S_IXUSR) != 0) {
    failWithErrno("cannot make " + printable(finalPath_) + " executable");
  }
  // Closed before the rename, so a late write error leaves an existing target untouched.
  if (!fd_.close()) failWithErrno("cannot write " + printable(finalPath_));
  if (rename(tempPath_.c_str(), finalPath_.c_str()) != 0) failWithErrno("cannot write " + printable(finalPath_));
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
