#include "try_run.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "failure.h"

namespace vandolin {

namespace {

namespace fs = std::filesystem;

// The process every forwarded signal goes to.
volatile pid_t forwardTo = -1;

// A signal another process sent is passed on. One the terminal or the
// kernel sent reached the whole process group, the program included; it
// decides, and these processes wait for it.
void forwardSignal(int number, siginfo_t* info, void*) {
  if (info->si_code <= 0 && forwardTo > 0) kill(forwardTo, number);
}

void forwardSignalsTo(pid_t child) {
  forwardTo = child;
  struct sigaction action{};
  action.sa_sigaction = forwardSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaction(number, &action, nullptr);
}

int exitStatusOf(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int waitFor(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return exitStatusOf(status);
}

// In the child only, so one line through stdio and no return.
[[noreturn]] void rootFailure(const char* step, const std::string& path) {
  int error = errno;
  std::fprintf(stderr, "vandolin: try: cannot make the empty root (%s %s): %s\n", step, printable(path).c_str(),
               std::strerror(error));
  _exit(tryRootFailureStatus);
}

bool writeText(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// Where the kernel lets a user make namespaces: the same user and group
// inside, so that the program runs as the one who tries it.
bool enterUserNamespace() {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0) return false;
  writeText("/proc/self/setgroups", "deny");
  return writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
         writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

void bindFile(const std::string& source, const std::string& target, mode_t mode) {
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) rootFailure("create", target);
  close(fd);
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) rootFailure("bind", source);
}

// Builds the root on the mount point and enters it; in the process that
// then becomes the program. Its mount namespace is private: nothing of this
// is seen outside, and all of it goes when the program's processes end.
[[noreturn]] void enterRootAndRun(const TryOptions& options, const std::string& program, const std::string& root) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) rootFailure("make private", "/");
  if (mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) rootFailure("mount tmpfs on", root);
  for (const char* dir : {"/proc", "/tmp", "/dev"}) {
    if (mkdir((root + dir).c_str(), 0755) != 0) rootFailure("mkdir", root + dir);
  }
  if (mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    rootFailure("mount proc on", root + "/proc");
  }
  if (options.tmpDir) {
    if (mount(options.tmpDir->c_str(), (root + "/tmp").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      rootFailure("bind", *options.tmpDir);
    }
  } else if (mount("tmpfs", (root + "/tmp").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    rootFailure("mount tmpfs on", root + "/tmp");
  }
  for (const char* device : tryDevices) {
    std::string source = std::string("/dev/") + device;
    struct stat info;
    // A machine without a terminal device has none to give.
    if (stat(source.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) continue;
    bindFile(source, root + source, 0666);
  }
  std::string inside = "/" + fs::path(program).filename().string();
  // A program named like a directory of the root gets a name beside it.
  if (inside == "/proc" || inside == "/tmp" || inside == "/dev") inside += ".program";
  bindFile(program, root + inside, 0755);
  // Only /tmp is written, as in a container with a read-only image: a run
  // that meant to write beside the program or into a home finds out here.
  if (mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID, nullptr) != 0) {
    rootFailure("make read-only", root);
  }

  if (chdir(root.c_str()) != 0) rootFailure("chdir", root);
  // The machine's root goes from the namespace altogether where the kernel
  // allows it; a root that cannot be pivoted (an initramfs) is entered by
  // chroot, which leaves nothing reachable either for a program that does
  // not escape on purpose.
  if (syscall(SYS_pivot_root, ".", ".") == 0) {
    if (umount2(".", MNT_DETACH) != 0) rootFailure("detach the machine's root from", root);
  } else if (chroot(".") != 0) {
    rootFailure("enter", root);
  }
  if (chdir("/") != 0) rootFailure("chdir", "/");

  // Variables that would lead the program to the machine's files, or to
  // a temporary directory the root does not have.
  for (const char* name : {"LD_LIBRARY_PATH", "LD_PRELOAD", "TMPDIR"}) unsetenv(name);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(inside.c_str()));
  for (const std::string& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execv(inside.c_str(), argv.data());
  int error = errno;
  std::fprintf(stderr, "vandolin: try: cannot run %s: %s\n", printable(options.program).c_str(),
               std::strerror(error));
  _exit(error == ENOENT ? 127 : 126);
}

}  // namespace

int tryInEmptyRoot(const TryOptions& options) {
  std::error_code error;
  std::string program = fs::canonical(options.program, error).string();
  struct stat info;
  if (error || stat(program.c_str(), &info) != 0) failWithErrno("cannot try " + printable(options.program));
  if (!S_ISREG(info.st_mode)) throw Failure("cannot try " + printable(options.program) + ": not a regular file");
  if (options.tmpDir && !fs::is_directory(*options.tmpDir, error)) {
    throw Failure("--tmp " + printable(*options.tmpDir) + ": not a directory");
  }
  const char* temporary = std::getenv("TMPDIR");
  std::string pattern = std::string(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") +
                        "/vandolin-try-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) failWithErrno("cannot make a mount point like " + printable(pattern));
  const std::string root = pattern;

  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    rmdir(root.c_str());
    failWithErrno("cannot try " + printable(options.program) + ": fork");
  }
  if (child == 0) {
    // Root makes a mount namespace; anyone else, or root where that is
    // refused (a container), a user namespace with its own processes, whose
    // /proc only a process inside may mount: that one is forked.
    if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0) enterRootAndRun(options, program, root);
    if (!enterUserNamespace()) rootFailure("make namespaces for", root);
    pid_t inside = fork();
    if (inside < 0) rootFailure("fork into", root);
    if (inside == 0) enterRootAndRun(options, program, root);
    forwardSignalsTo(inside);
    _exit(waitFor(inside));
  }
  forwardSignalsTo(child);
  int status = waitFor(child);
  rmdir(root.c_str());
  return status;
}

}  // namespace vandolin
