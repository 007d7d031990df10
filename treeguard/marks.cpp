#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "attached_codec.h"
#include "tree_guard.h"

static bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool markedTreeName(const char* mark, const char* suffix, char* name, size_t capacity) {
  size_t length = strlen(mark);
  size_t suffixLength = strlen(suffix);
  if (mark[0] != '.' || length < suffixLength + 2 || strcmp(mark + length - suffixLength, suffix) != 0) return false;
  size_t nameLength = length - suffixLength - 1;
  if (nameLength >= capacity) return false;
  memcpy(name, mark + 1, nameLength);
  name[nameLength] = '\0';
  // ".X" must name a directory of its own beside the mark, never the place
  // that holds it or the one above.
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// A file this user's run made as a mark: regular, the user's, mode 0600,
// and no second name, which anyone could have given it by linking.
static bool looksLikeMark(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 07777) == 0600 && info.st_nlink == 1;
}

// What a mark holds: a record of a directory made or about to be made;
// nothing, in a mark of an older version whose run died before it wrote
// its record; or what no run of this version writes.
enum class Contents { made, awaited, nothing, unknown };

static Contents readRecord(int markFd, stubformat::MarkRecord* record) {
  char bytes[sizeof(stubformat::MarkRecord) + 1];
  ssize_t got = pread(markFd, bytes, sizeof bytes, 0);
  if (got < 0) return Contents::unknown;
  bool empty;
  attachedformat::Read<stubformat::MarkRecord> read =
      stubformat::readMarkRecord(bytes, static_cast<size_t>(got), &empty);
  if (read.damage != nullptr) return Contents::unknown;
  if (empty) return Contents::nothing;
  *record = read.value;
  return record->state == 0 ? Contents::made : Contents::awaited;
}

int lockUserMark(int parentFd, const char* name, int operation, bool knownOnly) {
  // Examined before it is opened: opening a device or a pipe may do things.
  struct stat seen;
  if (fstatat(parentFd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!looksLikeMark(seen)) {
    errno = EPERM;
    return -1;
  }
  int fd = openat(parentFd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat opened;
  struct stat current;
  bool held = false;
  stubformat::MarkRecord record;
  if (fstat(fd, &opened) != 0 || !sameFile(opened, seen) || !looksLikeMark(opened) ||
      (knownOnly && readRecord(fd, &record) == Contents::unknown)) {
    errno = EPERM;
  } else if (flock(fd, operation | LOCK_NB) != 0) {
    held = errno == EWOULDBLOCK;
  } else if (fstatat(parentFd, name, &current, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(opened, current)) {
    // The lock counts only while fd is still the mark at that name: it may
    // have been removed and made anew since it was opened.
    return fd;
  } else {
    errno = ENOENT;
  }
  int error = held ? EWOULDBLOCK : errno;
  close(fd);
  errno = error;
  return -1;
}

// Where the kernel cannot make a file without a name (O_TMPFILE): such
// file systems, and kernels that predate it.
static bool nameless(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

int createMark(int parentFd, const char* name, const stubformat::MarkRecord& record, int operation, int* unnamed) {
  // Made without a name, written and locked, then named in one step: no
  // moment shows the mark empty or free to lock.
  if (*unnamed < 0) {
    int fd = openat(parentFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && !nameless(errno)) return -1;
    if (fd >= 0 && (pwrite(fd, &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record) ||
                    flock(fd, operation | LOCK_NB) != 0)) {
      int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    *unnamed = fd;
  }
  if (*unnamed >= 0) {
    int fd = *unnamed;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // Without /proc, the descriptor itself, which the kernel allows to
    // those who may read any directory.
    if (linkat(AT_FDCWD, path, parentFd, name, AT_SYMLINK_FOLLOW) == 0 ||
        (errno != EEXIST && linkat(fd, "", parentFd, name, AT_EMPTY_PATH) == 0)) {
      *unnamed = -1;
      return fd;
    }
    if (errno == EEXIST) return -1;
    // Neither way to name it works here.
    close(fd);
    *unnamed = -1;
  }
  // Made by its name, then locked and written: another run or a sweep may
  // take it for a dead run's in between, and then it is not this run's.
  int fd = openat(parentFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat made;
  struct stat current;
  int error = 0;
  if (flock(fd, operation | LOCK_NB) != 0) {
    error = errno;
  } else if (fstat(fd, &made) != 0 || fstatat(parentFd, name, &current, AT_SYMLINK_NOFOLLOW) != 0 ||
             !sameFile(made, current)) {
    error = ENOENT;
  } else if (pwrite(fd, &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record)) {
    error = errno;
    unlinkat(parentFd, name, 0);
  } else {
    return fd;
  }
  close(fd);
  errno = error;
  return -1;
}

bool markMayGoAlone(int markFd) {
  stubformat::MarkRecord record;
  return readRecord(markFd, &record) != Contents::unknown;
}

bool markRecordsTree(int markFd, int parentFd, const char* name, int* treeFd) {
  stubformat::MarkRecord record;
  if (readRecord(markFd, &record) != Contents::made) return false;
  struct stat info;
  int fd = -1;
  if (treeFd != nullptr) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    fd = openat(parentFd, name, flags);
    // A program may have taken its own rights to its directory away before
    // it was killed: they come back only for the directory the record names.
    if (fd < 0 && errno == EACCES && fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode) && info.st_uid == geteuid() && record.device == static_cast<uint64_t>(info.st_dev) &&
        record.inode == static_cast<uint64_t>(info.st_ino) && fchmodat(parentFd, name, 0700, 0) == 0) {
      fd = openat(parentFd, name, flags);
    }
    if (fd < 0 || fstat(fd, &info) != 0) {
      if (fd >= 0) close(fd);
      return false;
    }
  } else if (fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  bool recorded = S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
                  record.device == static_cast<uint64_t>(info.st_dev) &&
                  record.inode == static_cast<uint64_t>(info.st_ino);
  if (treeFd != nullptr) {
    if (recorded) {
      *treeFd = fd;
    } else {
      close(fd);
    }
  }
  return recorded;
}

bool clearAwaitedDirectory(int markFd, int parentFd, const char* name) {
  stubformat::MarkRecord record;
  Contents contents = readRecord(markFd, &record);
  if (contents != Contents::awaited && contents != Contents::nothing) return false;
  struct stat info;
  if (fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // Nothing is written into a run's directory before its record: an empty
  // directory is all that its run can have left, and rmdir takes no other.
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}

bool recordDirectory(int directoryFd, uint32_t keepDays, stubformat::MarkRecord* record) {
  struct stat info;
  if (fstat(directoryFd, &info) != 0) return false;
  *record = stubformat::markRecordOf(static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), keepDays);
  return true;
}

stubformat::MarkRecord awaitingRecord() { return stubformat::awaitingMarkRecord(); }

bool writeMarkRecord(int markFd, const stubformat::MarkRecord& record) {
  if (pwrite(markFd, &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record)) return false;
  // A mark taken over from an older run may have held more.
  struct stat mark;
  return fstat(markFd, &mark) == 0 && (mark.st_size == sizeof record || ftruncate(markFd, sizeof record) == 0);
}

uint32_t markKeepDays(int markFd) {
  stubformat::MarkRecord record;
  return readRecord(markFd, &record) == Contents::made ? record.keepDays : stubformat::defaultKeepDays;
}
