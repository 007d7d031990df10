/*
 * Runs commands or functions in forked children and provides the files, trees and byte strings
 * that tests feed them and compare. A Process prepares everything in start(), then moves input,
 * output and errors through readOnce() until pump() sees both output streams end or a deadline
 * pass; collect() kills what is left, reaps the child and fills result_ once. The vandolin helpers
 * are built on runProcess(). The last functions assemble container data in layers: an entry
 * stream, a zstd frame around it, then a tag and a trailer.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <zstd.h>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

bool ProcessResult::exited() const { return WIFEXITED(waitStatus); }
// The -1 keeps a killed child apart from every real exit code: after SIGKILL this gives -1 and
// termSignal() gives 9, while after exit(3) they give 3 and 0.
int ProcessResult::exitCode() const { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }
int ProcessResult::termSignal() const { return WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0; }

std::string ProcessResult::describe() const {
  std::ostringstream text;
  if (exited()) {
    text << "exit " << exitCode();
  } else if (termSignal() != 0) {
    text << "signal " << termSignal();
  } else {
    text << "wait status " << waitStatus;
  }
  text << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err;
  return text.str();
}

namespace {

using Clock = Process::Clock;

// Fractions count down to the millisecond: 0.25 becomes 250 ms.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

// Every process below root, found through the parent pids in /proc: what a
// timed-out child started would otherwise outlive the test.
std::vector<pid_t> descendants(pid_t root) {
  // Maps each parent to its children. /proc is read once, so the result is a snapshot: a process
  // started later is not in it.
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last ')'. In "7 (a) b) S 5" the rest is "S 5": state S, parent 5. A process
    // that ended meanwhile yields no line and is skipped.
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state;
    pid_t parent;
    if (fields >> state >> parent) children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  // Each process found is queued in turn, so grandchildren are reached too. The root itself is not
  // in the result.
  while (!pending.empty()) {
    pid_t parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

void makePipe(int ends[2]) {
  // Close-on-exec keeps these ends out of programs started by other forks; a stray write end would
  // hold off end of file.
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

}  // namespace

Process::Process(const std::vector<std::string>& command, const RunOptions& options) {
  start(&command, nullptr, options);
}

Process::Process(const std::function<void()>& body, const RunOptions& options) {
  start(nullptr, &body, options);
}

Process::~Process() {
  // Still running here means the test gave up on the child, so it is stopped without reporting a
  // timeout failure.
  if (!finished_) collect(false);
}

void Process::start(const std::vector<std::string>* command, const std::function<void()>* body,
                    const RunOptions& options) {
  // Everything the child needs is built before fork.
  std::vector<std::string> envStrings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    // Variables named in options.env are left out of the inherited set. With HOME mapped to a
    // value, the loop below adds it back; with HOME mapped to nothing, the child has no HOME.
    if (options.env.count(text.substr(0, text.find('='))) == 0) envStrings.push_back(text);
  }
  for (const auto& [name, value] : options.env) {
    if (value) envStrings.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& text : envStrings) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string file = command != nullptr ? command->at(0) : "";
  // The file to run comes from the command even when options.argv replaces the arguments, so a
  // test can give a program a different argv[0], or none.
  std::vector<std::string> args = options.argv.value_or(command != nullptr ? *command : std::vector<std::string>{});
  std::vector<char*> argp;
  for (auto& text : args) argp.push_back(text.data());
  argp.push_back(nullptr);
  sigset_t mask;
  sigemptyset(&mask);
  for (int signalNumber : options.blockedSignals) sigaddset(&mask, signalNumber);
  cpu_set_t processors;
  CPU_ZERO(&processors);
  for (int processor : options.processors) CPU_SET(processor, &processors);
  // Both limits at 0 mean no core file. With coreDumps the soft limit is raised to the hard one,
  // which needs no privilege.
  rlimit coreLimit = {0, 0};
  if (options.coreDumps) {
    getrlimit(RLIMIT_CORE, &coreLimit);
    coreLimit.rlim_cur = coreLimit.rlim_max;
  }

  int inPipe[2], outPipe[2], errPipe[2] = {-1, -1};
  int childTerminal = -1;
  // A terminal serves as all three standard streams, so errors arrive mixed into out_ and err_
  // stays -1.
  if (options.terminal) {
    winsize size{};
    size.ws_col = options.terminalColumns;
    size.ws_row = 40;
    if (openpty(&terminal_, &childTerminal, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
    // If the child's program inherited the controlling side, closing it here would not hang the
    // terminal up.
    fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    fcntl(childTerminal, F_SETFD, FD_CLOEXEC);
    inPipe[0] = outPipe[1] = childTerminal;
    // A duplicate with its own number: closing in_ after the last input leaves out_ open, and
    // readOnce() can tell the two apart by descriptor.
    in_ = options.input.empty() ? -1 : fcntl(terminal_, F_DUPFD_CLOEXEC, 0);
    out_ = terminal_;
  } else {
    makePipe(inPipe);
    makePipe(outPipe);
    makePipe(errPipe);
    in_ = inPipe[1];
    out_ = outPipe[0];
    err_ = errPipe[0];
  }
  input_ = options.input;
  timeoutSeconds_ = options.timeoutSeconds;
  deadline_ = after(options.timeoutSeconds);
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading its input must not end the test
  // Text still buffered in stdio would be copied by fork and could be written a second time by the
  // child.
  fflush(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (options.terminal) {
      // Only a session leader without a terminal can take one as its controlling terminal, so
      // setsid() must come before TIOCSCTTY. It also makes the child a group leader, hence no
      // setpgid() in this branch.
      setsid();
      ioctl(childTerminal, TIOCSCTTY, 0);
    } else if (options.ownProcessGroup) {
      setpgid(0, 0);
    }
    // The copies made by dup2 do not carry close-on-exec, so they survive exec while the original
    // ends vanish.
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(options.terminal ? childTerminal : errPipe[1], 2);
    // An ignored signal would stay ignored after exec. Everything is reset first so that the
    // requested ignores and mask are the whole signal state.
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
      if (signalNumber != SIGKILL && signalNumber != SIGSTOP) signal(signalNumber, SIG_DFL);
    }
    for (int signalNumber : options.ignoredSignals) signal(signalNumber, SIG_IGN);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    setrlimit(RLIMIT_CORE, &coreLimit);
    // Applied before the change of user, since raising a hard limit takes privilege. A RLIMIT_CORE
    // given here replaces the one set above.
    for (const auto& [resource, value] : options.limits) {
      const rlimit limit = {value, value};
      if (setrlimit(resource, &limit) != 0) {
        dprintf(2, "setrlimit %d: %s\n", resource, strerror(errno));
        _exit(127);
      }
    }
    // Groups first, then the group id, then the user id: once the user id is given up, the process
    // may no longer change the others.
    if (options.user && (setgroups(0, nullptr) != 0 || setresgid(*options.user, *options.user, *options.user) != 0 ||
                         setresuid(*options.user, *options.user, *options.user) != 0)) {
      dprintf(2, "becoming user %u: %s\n", static_cast<unsigned>(*options.user), strerror(errno));
      _exit(127);
    }
    if (!options.processors.empty() && sched_setaffinity(0, sizeof processors, &processors) != 0) {
      dprintf(2, "sched_setaffinity: %s\n", strerror(errno));
      _exit(127);
    }
    // Done as the new user, who must be able to enter the directory. A relative command path
    // containing a slash is resolved from here.
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(127);
    if (body != nullptr) {
      (*body)();
      // _exit() skips stdio's flush, and with it the exit handlers inherited from the test, so the
      // body's output is flushed by hand.
      fflush(nullptr);
      _exit(0);
    }
    // A name without a slash is looked up in the PATH of the test's environment, not in the one
    // passed in envp.
    execvpe(file.c_str(), argp.data(), envp.data());
    dprintf(2, "exec %s: %s\n", file.c_str(), strerror(errno));
    _exit(127);
  }
  if (options.terminal) {
    // The child's side must have no holder left in the parent, or reading the terminal would not
    // end when the child does.
    close(childTerminal);
  } else {
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
  }
  // With nothing to send, closing the pipe at once lets a child that reads its input see the end
  // of it.
  if (in_ >= 0 && input_.empty()) {
    close(in_);
    in_ = -1;
  }
}

// One poll and the reads and writes it allows; false at the deadline.
bool Process::readOnce(Clock::time_point deadline) {
  pollfd fds[3];
  int count = 0;
  if (out_ >= 0) fds[count++] = {out_, POLLIN, 0};
  if (err_ >= 0) fds[count++] = {err_, POLLIN, 0};
  // Input shares the poll with the outputs, so a child that writes before it has read everything
  // still gets its output drained.
  if (in_ >= 0) fds[count++] = {in_, POLLOUT, 0};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  int ready = poll(fds, count, static_cast<int>(left.count()));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  for (int i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == in_) {
      ssize_t written = write(in_, input_.data() + inputWritten_, input_.size() - inputWritten_);
      // inputWritten_ carries over between polls: after 4096 of 10000 bytes, the next write starts
      // at byte 4096 and offers 5904.
      if (written > 0) inputWritten_ += static_cast<size_t>(written);
      if (written < 0 || inputWritten_ == input_.size()) {
        close(in_);
        in_ = -1;
      }
      continue;
    }
    bool isOut = fds[i].fd == out_;
    int& fd = isOut ? out_ : err_;
    char buffer[65536];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {  // a terminal says EIO once nobody holds it any more
      close(fd);
      fd = -1;
    } else {
      (isOut ? result_.out : result_.err).append(buffer, static_cast<size_t>(got));
    }
  }
  return true;
}

bool Process::pump(Clock::time_point deadline) {
  // Unsent input does not keep this loop going; once both outputs have ended, collect() closes
  // in_.
  while (out_ >= 0 || err_ >= 0) {
    if (!readOnce(deadline)) return false;
  }
  return true;
}

bool Process::waitForOutput(const std::string& text, double seconds) {
  // The process's own timeout caps the wait: with 2 s of it left, asking for 5 s waits for 2.
  auto deadline = std::min(deadline_, after(seconds));
  while (result_.out.find(text) == std::string::npos) {
    if (out_ < 0 && err_ < 0) return false;
    if (!readOnce(deadline)) return false;
  }
  return true;
}

void Process::hangUp() {
  if (terminal_ < 0) return;
  // Closing both descriptors of the controlling side is what makes the kernel hang up the
  // terminal. terminal_ has the same number as out_, so it is reset below and not closed again.
  for (int* fd : {&out_, &in_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  terminal_ = -1;
}

ProcessResult Process::finish() {
  if (!finished_) collect(true);
  return result_;
}

void Process::collect(bool failOnTimeout) {
  // From the destructor the deadline is now: readOnce() gives up at once, and a child with a
  // stream still open is killed.
  if (!pump(failOnTimeout ? deadline_ : Clock::now())) {
    timedOut_ = true;
    if (failOnTimeout) ADD_FAILURE() << "process timed out after " << timeoutSeconds_ << " s";
    // Descendants are gathered while the child is alive. Once it dies, its children get another
    // parent and could not be found from pid_.
    for (pid_t descendant : descendants(pid_)) kill(descendant, SIGKILL);
    kill(pid_, SIGKILL);
    // Fetches output written before the kill. The limit matters if a process outside the tree
    // still holds a write end.
    pump(after(2));
  }
  for (int* fd : {&out_, &err_, &in_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  terminal_ = -1;
  while (waitpid(pid_, &result_.waitStatus, 0) < 0 && errno == EINTR) {
  }
  endedAt_ = Clock::now();
  finished_ = true;
}

ProcessResult runProcess(const std::vector<std::string>& command, const RunOptions& options) {
  // The temporary lives until finish() has returned its copy; its destructor then finds the child
  // already collected.
  return Process(command, options).finish();
}

ProcessResult runInChild(const std::function<void()>& body, const RunOptions& options) {
  return Process(body, options).finish();
}

int countLines(const std::string& text, const std::string& line) {
  std::istringstream stream(text);
  // Whole lines are compared, and a last line without a newline counts: "ab\nabc\nab" holds "ab"
  // twice. Terminal output normally ends lines in "\r\n", and that '\r' stays part of the line.
  std::string current;
  int count = 0;
  while (std::getline(stream, current)) count += current == line ? 1 : 0;
  return count;
}

bool waitForPath(const std::string& path, double seconds) {
  auto deadline = after(seconds);
  while (!pathExists(path)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::string randomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  // Eight bytes per draw, and fewer for the last: size 20 copies 8, 8 and 4. The same seed and
  // size give the same bytes again.
  for (size_t at = 0; at < size; at += 8) {
    uint64_t value = random();
    std::memcpy(bytes.data() + at, &value, std::min<size_t>(8, size - at));
  }
  return bytes;
}

TreeEntry TreeEntry::file(std::string contents, bool executable) {
  return {Kind::file, std::move(contents), executable, std::nullopt};
}
TreeEntry TreeEntry::link(std::string target) { return {Kind::link, std::move(target), false, std::nullopt}; }
TreeEntry TreeEntry::directory() { return {Kind::directory, "", false, std::nullopt}; }

// GoogleTest finds this by its name and prints entries with it when a comparison fails. Contents
// are shown as a size, since they may be large or binary.
void PrintTo(const TreeEntry& entry, std::ostream* out) {
  switch (entry.kind) {
    case TreeEntry::Kind::file:
      *out << (entry.executable ? "executable file, " : "file, ") << entry.contents.size() << " bytes";
      break;
    case TreeEntry::Kind::link:
      *out << "link -> " << entry.contents;
      break;
    case TreeEntry::Kind::directory:
      *out << "directory";
      break;
    case TreeEntry::Kind::other:
      *out << "neither file, directory nor link";
      break;
  }
  if (entry.ownership) {
    *out << " (owner " << entry.ownership->first << ", mode " << std::oct << entry.ownership->second << std::dec
         << ")";
  }
}

Tree snapshotTree(const std::string& root, bool withOwnership) {
  Tree tree;
  // The iterator lists links to directories but does not descend into them, so a link cannot pull
  // in files from outside root. The root itself gets no entry.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Not fs::relative: it resolves links.
    std::string name = it->path().lexically_relative(root).string();
    struct stat info;
    EXPECT_EQ(lstat(it->path().c_str(), &info), 0) << it->path();
    if (S_ISLNK(info.st_mode)) {
      tree[name] = TreeEntry::link(fs::read_symlink(it->path()).string());
    } else if (S_ISDIR(info.st_mode)) {
      tree[name] = TreeEntry::directory();
    } else if (S_ISREG(info.st_mode)) {
      tree[name] = TreeEntry::file(readFile(it->path()), (info.st_mode & S_IXUSR) != 0);
    } else {
      tree[name] = TreeEntry{};
    }
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100755 is stored as 0755.
    if (withOwnership) tree[name].ownership = std::make_pair(info.st_uid, info.st_mode & 07777);
  }
  return tree;
}

ScratchDir::ScratchDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/vandolin-test-XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Tests make unwritable directories on purpose; open them up first.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Runs before the iterator steps into the directory, so it can be read by then. Links are
    // passed over because chmod would act on their target.
    if (it->is_directory(error) && !it->is_symlink(error)) chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  // The error code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, error);
}

void writeFile(const std::string& path, const std::string& contents, int mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Closing flushes the last bytes, so a full disk shows up in the check that follows.
  stream.close();
  if (!stream) throw std::runtime_error("cannot write " + path);
  // An explicit chmod gives exactly this mode, whatever the umask, and also when the file existed
  // before.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

void markAsRunsOwn(const std::string& directory, const std::string& suffix, uint32_t keepDays) {
  // The directory must exist first, because the record holds its device and inode numbers.
  fs::create_directories(directory);
  struct stat info;
  if (lstat(directory.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + directory);
  std::string record = "VDLMARK1";
  auto put = [&record](uint64_t value, int bytes) {
    // Lowest byte first: 258 in 4 bytes is 02 01 00 00. The whole record is 8 + 8 + 8 + 4 + 4 = 32
    // bytes.
    for (int i = 0; i < bytes; ++i) record += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(info.st_dev, 8);
  put(info.st_ino, 8);
  put(keepDays, 4);
  put(0, 4);
  fs::path path(directory);
  // The record lies beside the directory: "/t/a" with suffix ".x" gives "/t/.a.x". A trailing
  // slash would leave the filename empty, so pass the path without one.
  writeFile((path.parent_path() / ("." + path.filename().string() + suffix)).string(), record, 0600);
}

std::string readFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  // An empty file sets the fail bit on text here, yet str() still returns the empty string.
  text << stream.rdbuf();
  return text.str();
}

bool pathExists(const std::string& path) {
  struct stat info;
  // lstat looks at the link itself, so a dangling link exists. Any failure, not just a missing
  // path, counts as absent.
  return lstat(path.c_str(), &info) == 0;
}

std::string vandolinBinary() { return VANDOLIN_BIN; }

ProcessResult runVandolin(const std::vector<std::string>& args) {
  std::vector<std::string> argv{vandolinBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result = runProcess(argv);
  // A failure is recorded but does not stop the caller, which still gets the result.
  EXPECT_EQ(result.exitCode(), 0) << "vandolin failed: " << result.describe();
  return result;
}

std::optional<ProcessResult> tryProgram(const std::string& program, const std::vector<std::string>& args,
                                        const RunOptions& options, const std::optional<std::string>& tmpDir) {
  std::vector<std::string> argv{vandolinBinary(), "try"};
  if (tmpDir) argv.insert(argv.end(), {"--tmp", *tmpDir});
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result = runProcess(argv, options);
  // The program under test may itself exit with 125, so the message is needed as well to tell that
  // the empty root could not be made. The caller gets nothing in that case and can skip.
  if (result.exitCode() == 125 && result.err.find("vandolin: try: cannot make the empty root") != std::string::npos) {
    return std::nullopt;
  }
  return result;
}

std::string packProgram(const std::string& appDir, const std::string& output,
                        const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args{"pack", appDir, "-o", output, "--quiet"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  runVandolin(args);
  return output;
}

std::string linkProgram(const std::string& containerPath, const std::string& output,
                        const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args{"link", containerPath, "-o", output};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  runVandolin(args);
  return output;
}

testing::AssertionResult isRefusal(const ProcessResult& result, const std::string& outputPath) {
  if (result.exitCode() != 1) return testing::AssertionFailure() << "not status 1: " << result.describe();
  // A final newline together with a count of one means a single, complete line. A child killed by
  // a signal has failed above already, as its exit code is -1.
  if (!result.err.starts_with("vandolin: ") || !result.err.ends_with("\n") ||
      std::count(result.err.begin(), result.err.end(), '\n') != 1) {
    return testing::AssertionFailure() << "not one line beginning \"vandolin: \": " << result.err;
  }
  if (!outputPath.empty() && pathExists(outputPath)) {
    return testing::AssertionFailure() << outputPath << " was written";
  }
  return testing::AssertionSuccess();
}

static void appendLittleEndian64(std::string& out, uint64_t value) {
  // 300 is 0x12c and becomes 2c 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string entryStream(const std::vector<RawEntry>& entries, bool endMarker) {
  std::string out;
  for (const RawEntry& entry : entries) {
    out += entry.name;
    out.push_back('\0');
    // extraFlags lets a test set bits that the two booleans cannot express.
    unsigned char flags = entry.extraFlags;
    if (entry.executable) flags |= 0x01;
    if (entry.symlink) flags |= 0x02;
    out.push_back(static_cast<char>(flags));
    // A link's target ends in a zero byte, while a file's contents follow an 8-byte length. File
    // "a" holding "hi" takes 1 + 1 + 1 + 8 + 2 = 13 bytes.
    if (entry.symlink) {
      out += entry.contents;
      out.push_back('\0');
    } else {
      appendLittleEndian64(out, entry.contents.size());
      out += entry.contents;
    }
  }
  // The marker is a lone zero byte where the next name would start, in effect an empty name.
  if (endMarker) out.push_back('\0');
  return out;
}

std::string zstdFrame(const std::string& content, int level, bool checksum) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  // ZSTD_compressBound covers the worst case, so content that does not compress still fits;
  // resize() then cuts the string to the real size.
  std::string out(ZSTD_compressBound(content.size()), '\0');
  size_t size = ZSTD_compress2(context, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size)) throw std::runtime_error("ZSTD_compress2 failed");
  out.resize(size);
  return out;
}

std::string container(const std::string& frame) {
  std::string out = "ZQV" + frame;
  // The trailer holds the length before it, tag included: a 100-byte frame gives 103 in a
  // container of 111 bytes.
  appendLittleEndian64(out, out.size());
  return out;
}

}  // namespace testsupport
