/*
 * Forks a child with a prepared environment, argument list and signal state, then gathers its
 * standard output and error through two pipes. The constructor starts the child; waitForOutput()
 * and finish() both read through readOnce(), which appends to the shared result_ and sets a
 * descriptor to -1 once its stream has ended. finish() does its work once: it drains the pipes,
 * kills on a timeout, reaps the child and keeps the result for later calls. The destructor calls
 * it if nobody did.
 */
#include "launch_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace launchharness {

using Clock = std::chrono::steady_clock;

Launch::Launch(const SpawnOptions& options) {
  // Everything the child needs is built before fork: the tests that run
  // launches from several threads must not allocate in the child.
  std::vector<std::string> envStrings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    // A name that options.env mentions is dropped here, so the loop below can either add its new
    // value or, for an empty optional, leave the variable unset.
    if (options.env.count(text.substr(0, text.find('='))) == 0) envStrings.push_back(text);
  }
  for (const auto& [name, value] : options.env) {
    if (value) envStrings.push_back(name + "=" + *value);
  }
  // These pointers aim into envStrings, which must not grow or change from here on.
  std::vector<char*> envp;
  for (auto& text : envStrings) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argp;
  for (auto& text : args) argp.push_back(text.data());
  argp.push_back(nullptr);
  sigset_t mask;
  sigemptyset(&mask);
  for (int signalNumber : options.blockedSignals) sigaddset(&mask, signalNumber);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // Ignored signals stay ignored across execve, so the test's own settings are cleared before
    // the requested ones are applied.
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
      if (signalNumber != SIGKILL && signalNumber != SIGSTOP) signal(signalNumber, SIG_DFL);
    }
    for (int signalNumber : options.ignoredSignals) signal(signalNumber, SIG_IGN);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (options.ownProcessGroup) setpgid(0, 0);
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    execve(options.executable.c_str(), argp.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, read() could not report end of file and pump() would
  // run to its deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
}

Launch::~Launch() {
  if (!finished_) finish(0);
}

pid_t Launch::programPid() const {
  size_t at = result_.out.find("ready ");
  if (at == std::string::npos) return -1;
  // The 6 skips "ready " itself, so "ready 4321" gives 4321.
  return static_cast<pid_t>(std::atol(result_.out.c_str() + at + 6));
}

// One poll and the reads it allows; false at the deadline.
bool Launch::readOnce(Clock::time_point deadline) {
  pollfd fds[2];
  int count = 0;
  if (out_ >= 0) fds[count++] = {out_, POLLIN, 0};
  if (err_ >= 0) fds[count++] = {err_, POLLIN, 0};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Whole milliseconds are counted: 0.9 ms left becomes 0 and is already the deadline.
  if (left.count() <= 0) return false;
  int ready = poll(fds, count, static_cast<int>(left.count()));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  for (int i = 0; i < count; ++i) {
    // A hang-up sets revents too; the read then returns 0 and the stream is closed.
    if (fds[i].revents == 0) continue;
    bool isOut = fds[i].fd == out_;
    int& fd = isOut ? out_ : err_;
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(fd);
      fd = -1;
    } else {
      (isOut ? result_.out : result_.err).append(buffer, static_cast<size_t>(got));
    }
  }
  return true;
}

bool Launch::pump(Clock::time_point deadline) {
  while (out_ >= 0 || err_ >= 0) {
    if (!readOnce(deadline)) return false;
  }
  return true;
}

bool Launch::waitForOutput(const std::string& text, double seconds) {
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (result_.out.find(text) == std::string::npos) {
    // With both streams ended, the text can no longer arrive.
    if (out_ < 0 && err_ < 0) return false;
    if (!readOnce(deadline)) return false;
  }
  return true;
}

testsupport::ProcessResult Launch::finish(double seconds) {
  if (finished_) return result_;
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  if (!pump(deadline)) {
    timedOut_ = true;
    pid_t program = programPid();
    // A pid of -1 must not reach kill(), which would signal every process it may.
    if (program > 0) kill(program, SIGKILL);
    kill(pid_, SIGKILL);
    // Collects what was still in the pipes, with a limit in case another process holds a write
    // end.
    pump(Clock::now() + std::chrono::seconds(2));
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
  out_ = err_ = -1;
  while (waitpid(pid_, &result_.waitStatus, 0) < 0 && errno == EINTR) {
  }
  endedAt_ = Clock::now();
  finished_ = true;
  return result_;
}

int countLines(const std::string& text, const std::string& line) {
  std::istringstream stream(text);
  std::string current;
  int count = 0;
  while (std::getline(stream, current)) count += current == line ? 1 : 0;
  return count;
}

bool waitForPath(const std::string& path, double seconds) {
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (!testsupport::pathExists(path)) {
    // The path is tested before the clock, so 0 seconds still gives one check.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace launchharness
