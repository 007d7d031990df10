// The single-thread floor of one start: decode the attached frame into one
// 128 KiB block (the output is dropped), write the same tree from memory with
// open/write/close, run its main program, remove the tree. Nothing else, so
// a launcher's time divided by this one's shows what it costs beyond the
// work any launcher must do on one thread.
//
// Usage: floor FRAME MANIFEST DIR MAIN_SOURCE MAIN [ARGS...]
// Files hold junk from the block, except MAIN, which gets the contents of
// MAIN_SOURCE so that it runs. MANIFEST lines, parents first: "d\tPATH", "f\tMODE\tSIZE\tPATH" (MODE
// octal), "l\tTARGET\tPATH"; paths relative to DIR.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t blockSize = 131072;
unsigned char block[blockSize];

[[noreturn]] void die(const std::string& what) {
  perror(what.c_str());
  exit(3);
}

void decodeFrame(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(path);
  struct stat info;
  if (fstat(fd, &info) != 0) die(path);
  void* data = mmap(nullptr, info.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) die("mmap");
  close(fd);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 27);
  ZSTD_inBuffer in{data, static_cast<size_t>(info.st_size), 0};
  for (;;) {
    ZSTD_outBuffer out{block, blockSize, 0};
    size_t result = ZSTD_decompressStream(context, &out, &in);
    if (ZSTD_isError(result)) {
      fprintf(stderr, "floor: %s\n", ZSTD_getErrorName(result));
      exit(3);
    }
    if (result == 0 && out.pos < blockSize) break;
  }
  ZSTD_freeDCtx(context);
  munmap(data, info.st_size);
}

struct Entry {
  char kind;
  mode_t mode = 0;
  size_t size = 0;
  std::string target, path;
};

std::vector<Entry> readManifest(const char* path) {
  std::ifstream in(path);
  std::vector<Entry> entries;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Entry entry;
    std::string kind, mode, size;
    std::getline(fields, kind, '\t');
    entry.kind = kind[0];
    if (entry.kind == 'f') {
      std::getline(fields, mode, '\t');
      std::getline(fields, size, '\t');
      entry.mode = static_cast<mode_t>(std::stoul(mode, nullptr, 8));
      entry.size = std::stoull(size);
    } else if (entry.kind == 'l') {
      std::getline(fields, entry.target, '\t');
    }
    std::getline(fields, entry.path);
    entries.push_back(entry);
  }
  return entries;
}

std::string mainPath, mainContents;

void writeTree(const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    const char* path = entry.path.c_str();
    if (entry.kind == 'd') {
      if (mkdir(path, 0700) != 0) die(path);
    } else if (entry.kind == 'l') {
      if (symlink(entry.target.c_str(), path) != 0) die(path);
    } else {
      int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, entry.mode & 0777);
      if (fd < 0) die(path);
      if (entry.path == mainPath && write(fd, mainContents.data(), mainContents.size()) < 0) die(path);
      for (size_t left = entry.path == mainPath ? 0 : entry.size; left > 0;) {
        ssize_t wrote = write(fd, block, left < blockSize ? left : blockSize);
        if (wrote <= 0) die(path);
        left -= static_cast<size_t>(wrote);
      }
      if (close(fd) != 0) die(path);
    }
  }
}

int runMain(char** argv) {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) die("waitpid");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void removeTree(const std::vector<Entry>& entries) {
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if ((entry->kind == 'd' ? rmdir(entry->path.c_str()) : unlink(entry->path.c_str())) != 0) die(entry->path);
  }
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

}  // namespace

// With BENCH_FLOOR_PHASES set, the milliseconds of each step go to stderr:
// what a launcher on two cores could overlap (decode, write) and what it
// cannot (run, remove).
int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: floor FRAME MANIFEST DIR MAIN_SOURCE MAIN [ARGS...]\n");
    return 3;
  }
  std::ifstream source(argv[4], std::ios::binary);
  mainContents.assign(std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>());
  mainPath = argv[5];
  double t0 = now();
  decodeFrame(argv[1]);
  double t1 = now();
  std::vector<Entry> entries = readManifest(argv[2]);
  if (mkdir(argv[3], 0700) != 0 || chdir(argv[3]) != 0) die(argv[3]);
  writeTree(entries);
  double t2 = now();
  std::string program = std::string("./") + argv[5];
  argv[5] = program.data();
  int status = runMain(argv + 5);
  double t3 = now();
  removeTree(entries);
  if (chdir("..") != 0 || rmdir(argv[3]) != 0) die(argv[3]);
  double t4 = now();
  if (getenv("BENCH_FLOOR_PHASES") != nullptr) {
    fprintf(stderr, "decode %.3f write %.3f run %.3f remove %.3f\n", t1 - t0, t2 - t1, t3 - t2, t4 - t3);
  }
  return status;
}
