// Resource sizing: what the machine, the control groups and the soft limits
// leave this process.
#include "resources.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support.h"

namespace {

// A whole number from the start of a small file; false when there is none.
bool readNumbers(const char* path, char* text, size_t capacity) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte is kept for the terminator, and whatever lies past capacity - 1 is cut off. An empty
  // file counts as a failure, like one that cannot be opened.
  ssize_t got = read(fd, text, capacity - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  return true;
}

// The limit that a group directory and those above it set, the lowest: read
// from file (one number, or two for a quota and its period) in each, from
// directory up to top. "max" or -1 set none.
uint64_t groupLimit(char* directory, size_t top, const char* file, bool quota) {
  // All ones stands for no limit, so any real value is lower and callers can compare without a
  // special case.
  uint64_t lowest = ~uint64_t{0};
  for (;;) {
    size_t end = strlen(directory);
    char text[64];
    // The two extra bytes are the slash and the terminator. A group whose path is too long is
    // passed over, but the walk goes on to the shorter paths above it.
    if (end + strlen(file) + 2 <= pathCapacity) {
      directory[end] = '/';
      memcpy(directory + end + 1, file, strlen(file) + 1);
      if (readNumbers(directory, text, sizeof text) && text[0] != 'm' && text[0] != '-') {
        char* rest;
        unsigned long long value = strtoull(text, &rest, 10);
        if (quota) {
          // "quota period" in one file, or the period beside it.
          unsigned long long period = strtoull(rest, nullptr, 10);
          // strtoull gives 0 when nothing follows the quota, which is how a file holding the quota
          // alone is told from one holding both numbers.
          if (period == 0) {
            memcpy(directory + end + 1, "cpu.cfs_period_us", 18);
            char periodText[32];
            period = readNumbers(directory, periodText, sizeof periodText) ? strtoull(periodText, nullptr, 10) : 0;
          }
          // Rounded up, so a part of a processor counts as a whole one: a quota of 150000 in a
          // period of 100000 gives 2, and 50000 gives 1. Without a period the result is 0, which
          // the next check takes as no limit.
          value = period > 0 ? (value + period - 1) / period : 0;
        }
        if (value > 0 && value < lowest) lowest = value;
      }
      // Cuts the file name off again, so that the search below finds the slash before the group's
      // own name.
      directory[end] = '\0';
    }
    char* slash = strrchr(directory, '/');
    // From "/sys/fs/cgroup/a/b" with top 14 the walk reads b, then a, then the root itself, whose
    // last slash at 7 lies before top and ends it.
    if (slash == nullptr || static_cast<size_t>(slash - directory) < top) return lowest;
    *slash = '\0';
  }
}

}  // namespace

void controlGroupLimits(unsigned* processors, uint64_t* memory) {
  char lines[4096];
  if (!readNumbers("/proc/self/cgroup", lines, sizeof lines)) return;
  for (char* line = lines; *line != '\0';) {
    char* next = line + strcspn(line, "\n");
    if (*next == '\n') *next++ = '\0';
    // "<id>:<controllers>:<path>"; version 2 has no controllers.
    char* controllers = strchr(line, ':');
    char* path = controllers != nullptr ? strchr(controllers + 1, ':') : nullptr;
    if (path != nullptr) {
      *path++ = '\0';
      ++controllers;
      // A line such as "0::/a" has nothing between its colons and is version 2; "4:cpu,cpuacct:/a"
      // lists version 1 controllers.
      bool unified = *controllers == '\0';
      struct {
        const char* controller;
        const char* file;
        bool quota;
      } reads[] = {{"cpu", unified ? "cpu.max" : "cpu.cfs_quota_us", true},
                   {"memory", unified ? "memory.max" : "memory.limit_in_bytes", false}};
      for (const auto& wanted : reads) {
        char list[256];
        // Commas on both sides make the search match whole names: "cpu" is found in "cpu,cpuacct"
        // but not in "cpuset".
        snprintf(list, sizeof list, ",%s,", controllers);
        char needle[32];
        snprintf(needle, sizeof needle, ",%s,", wanted.controller);
        if (!unified && strstr(list, needle) == nullptr) continue;
        // Built anew for each file, because groupLimit shortens the path it is given as it climbs.
        char directory[pathCapacity];
        int top = snprintf(directory, sizeof directory, "/sys/fs/cgroup%s%s", unified ? "" : "/",
                           unified ? "" : wanted.controller);
        if (top < 0 || static_cast<size_t>(top) + strlen(path) + 1 >= sizeof directory) continue;
        memcpy(directory + top, path, strlen(path) + 1);
        uint64_t limit = groupLimit(directory, static_cast<size_t>(top), wanted.file, wanted.quota);
        // The comparison comes before the cast: a limit below *processors fits in unsigned, and
        // the all-ones value never passes.
        if (wanted.quota && limit < *processors) *processors = static_cast<unsigned>(limit);
        if (!wanted.quota && limit < *memory) *memory = limit;
      }
    }
    line = next;
  }
}

unsigned usableProcessors() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
}

uint64_t addressSpaceLeft() {
  rlimit space, data;
  bool spaceLimited = getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
  bool dataLimited = getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
  char text[128];
  // With no limit set, statm is not even read. When it cannot be read, the answer is also that
  // nothing is limited.
  if ((!spaceLimited && !dataLimited) || !readNumbers("/proc/self/statm", text, sizeof text)) return ~uint64_t{0};
  // "size resident shared text lib data dt", in pages; data counts the stack.
  char* rest;
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t mapped = strtoull(text, &rest, 10) * page;
  // Steps over resident, shared, text and lib, so that the next number is data.
  for (int field = 0; field < 4; ++field) strtoull(rest, &rest, 10);
  uint64_t dataMapped = strtoull(rest, nullptr, 10) * page;
  uint64_t left = ~uint64_t{0};
  // Use can already exceed a limit that was lowered later; the unsigned subtraction would then
  // wrap to a huge value, so it becomes 0.
  if (spaceLimited) left = space.rlim_cur > mapped ? space.rlim_cur - mapped : 0;
  if (dataLimited) {
    uint64_t dataLeft = data.rlim_cur > dataMapped ? data.rlim_cur - dataMapped : 0;
    if (dataLeft < left) left = dataLeft;
  }
  return left;
}

uint64_t descriptorSoftLimit(uint64_t unknown) {
  rlimit limit;
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : unknown;
}

uint64_t descriptorsLeftBelow(uint64_t counted) {
  rlimit limit;
  // This early return also bounds the loop below to fewer than counted system calls, however high
  // the limit is.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= counted) return ~uint64_t{0};
  rlim_t open = 0;
  // F_GETFD fails on a number that is not open, so the sum counts the open ones: with a limit of
  // 100 and 10 open, 90 are left.
  for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd) open += fcntl(static_cast<int>(fd), F_GETFD) >= 0;
  return limit.rlim_cur - open;
}
