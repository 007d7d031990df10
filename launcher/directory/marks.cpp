#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>

#include "extraction_directory.h"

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

static bool readRecord(int markFd, stubformat::MarkRecord* record);

int lockUserMark(int parentFd, const char* name, int operation, bool recordedOnly) {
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
      (recordedOnly && !readRecord(fd, &record))) {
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

static bool readRecord(int markFd, stubformat::MarkRecord* record) {
  char bytes[sizeof(stubformat::MarkRecord) + 1];
  if (pread(markFd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof *record)) return false;
  memcpy(record, bytes, sizeof *record);
  return memcmp(record->tag, stubformat::markTag, sizeof record->tag) == 0;
}

bool markHasRecord(int markFd) {
  stubformat::MarkRecord record;
  return readRecord(markFd, &record);
}

bool markRecordsTree(int markFd, int parentFd, const char* name, int* treeFd) {
  stubformat::MarkRecord record;
  if (!readRecord(markFd, &record)) return false;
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

bool writeMarkRecord(int markFd, int directoryFd, uint32_t keepDays) {
  struct stat info;
  if (fstat(directoryFd, &info) != 0) return false;
  stubformat::MarkRecord record = {};
  memcpy(record.tag, stubformat::markTag, sizeof record.tag);
  record.device = static_cast<uint64_t>(info.st_dev);
  record.inode = static_cast<uint64_t>(info.st_ino);
  record.keepDays = keepDays;
  if (pwrite(markFd, &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record)) return false;
  // A mark taken over from an older run may have held more.
  struct stat mark;
  return fstat(markFd, &mark) == 0 && (mark.st_size == sizeof record || ftruncate(markFd, sizeof record) == 0);
}

uint32_t markKeepDays(int markFd) {
  stubformat::MarkRecord record;
  return readRecord(markFd, &record) ? record.keepDays : stubformat::defaultKeepDays;
}
