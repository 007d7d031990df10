#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <zstd.h>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

bool ProcessResult::exited() const { return WIFEXITED(waitStatus); }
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

// Reads out and err until both close (and writes input), then waits for pid.
ProcessResult collect(pid_t pid, int outFd, int errFd, int inFd, const std::string& input,
                      double timeoutSeconds) {
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
  size_t inputPos = 0;
  if (inFd >= 0 && input.empty()) {
    close(inFd);
    inFd = -1;
  }
  bool killed = false;
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int r = poll(fds, n, killed ? 1000 : static_cast<int>(std::max<long>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (killed) break;
      kill(pid, SIGKILL);
      killed = true;
      ADD_FAILURE() << "process timed out after " << timeoutSeconds << " s";
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, input.data() + inputPos, input.size() - inputPos);
        if (w > 0) inputPos += static_cast<size_t>(w);
        if (w < 0 || inputPos == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      std::string& sink = fds[i].fd == outFd ? result.out : result.err;
      if (got <= 0) {
        close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      } else {
        sink.append(buffer, static_cast<size_t>(got));
      }
    }
  }
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  if (inFd >= 0) close(inFd);
  while (waitpid(pid, &result.waitStatus, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  int outPipe[2], errPipe[2], inPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(inPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (options.env.count(name) == 0) envStrings.push_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value) envStrings.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  if (options.argv0) args[0] = *options.argv0;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  std::string file = argv.at(0);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(127);
    environ = envp.data();
    execvp(file.c_str(), argp.data());
    dprintf(2, "exec %s: %s\n", file.c_str(), strerror(errno));
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  signal(SIGPIPE, SIG_IGN);
  return collect(pid, outPipe[0], errPipe[0], inPipe[1], options.input, options.timeoutSeconds);
}

ProcessResult runInChild(const std::function<void()>& body) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    body();
    fflush(nullptr);
    _exit(0);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  return collect(pid, outPipe[0], errPipe[0], -1, "", 60);
}

ScratchDir::ScratchDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/vandolin-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Tests make unwritable directories on purpose; open them up first.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  fs::remove_all(path_, error);
}

void writeFile(const std::string& path, const std::string& contents, int mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  stream.close();
  if (!stream) throw std::runtime_error("cannot write " + path);
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string readFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

bool pathExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::string vandolinBinary() { return VANDOLIN_BIN; }

ProcessResult runVandolin(const std::vector<std::string>& args) {
  std::vector<std::string> argv{vandolinBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result = runProcess(argv);
  EXPECT_EQ(result.exitCode(), 0) << "vandolin failed: " << result.describe();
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

static void appendLittleEndian64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string entryStream(const std::vector<RawEntry>& entries, bool endMarker) {
  std::string out;
  for (const RawEntry& entry : entries) {
    out += entry.name;
    out.push_back('\0');
    unsigned char flags = entry.extraFlags;
    if (entry.executable) flags |= 0x01;
    if (entry.symlink) flags |= 0x02;
    out.push_back(static_cast<char>(flags));
    if (entry.symlink) {
      out += entry.contents;
      out.push_back('\0');
    } else {
      appendLittleEndian64(out, entry.contents.size());
      out += entry.contents;
    }
  }
  if (endMarker) out.push_back('\0');
  return out;
}

std::string zstdFrame(const std::string& content, int level, bool checksum) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string out(ZSTD_compressBound(content.size()), '\0');
  size_t size = ZSTD_compress2(context, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size)) throw std::runtime_error("ZSTD_compress2 failed");
  out.resize(size);
  return out;
}

std::string container(const std::string& frame) {
  std::string out = "ZQV" + frame;
  appendLittleEndian64(out, out.size());
  return out;
}

}  // namespace testsupport
