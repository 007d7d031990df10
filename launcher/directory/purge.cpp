#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>

#include "extraction_directory.h"
#include "support.h"

// Opens a directory of the tree, making it accessible first when the
// program took the owner's rights away.
static int openTreeDirectory(int parentFd, const char* name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parentFd, name, flags);
  if (fd < 0 && errno == EACCES && fchmodat(parentFd, name, 0700, 0) == 0) fd = openat(parentFd, name, flags);
  return fd;
}

// Removes one entry; a directory's contents first.
static int removeEntry(int directoryFd, const dirent* entry, bool* madeWritable) {
  if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
    if (unlinkat(directoryFd, entry->d_name, 0) == 0) return 0;
    if ((errno == EACCES || errno == EPERM) && !*madeWritable) {
      // A directory the program made read-only.
      *madeWritable = true;
      if (fchmod(directoryFd, 0700) == 0 && unlinkat(directoryFd, entry->d_name, 0) == 0) return 0;
    }
    return -1;
  }
  if (entry->d_type == DT_UNKNOWN) {
    struct stat info;
    if (fstatat(directoryFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISDIR(info.st_mode)) {
      dirent known = *entry;
      known.d_type = DT_REG;
      return removeEntry(directoryFd, &known, madeWritable);
    }
  }
  if (purgeTreeAt(directoryFd, entry->d_name) == 0) return 0;
  if ((errno == EACCES || errno == EPERM) && !*madeWritable) {
    *madeWritable = true;
    if (fchmod(directoryFd, 0700) == 0) return purgeTreeAt(directoryFd, entry->d_name);
  }
  return -1;
}

int purgeTreeAt(int parentFd, const char* name) {
  int fd = openTreeDirectory(parentFd, name);
  if (fd < 0) return -1;
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  bool madeWritable = false;
  while (const dirent* entry = readdir(directory)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (removeEntry(fd, entry, &madeWritable) != 0) {
      int error = errno;
      closedir(directory);
      errno = error;
      return -1;
    }
  }
  closedir(directory);
  // A directory that gained entries meanwhile survives; that is not a failure.
  unlinkat(parentFd, name, AT_REMOVEDIR);
  return 0;
}

int purgeTree(const char* path) {
  char parent[pathCapacity];
  copyBounded(parent, path, pathCapacity);
  char* slash = strrchr(parent, '/');
  const char* name = path;
  if (slash == parent) {
    parent[1] = '\0';
    name = path + 1;
  } else if (slash != nullptr) {
    *slash = '\0';
    name = path + (slash - parent) + 1;
  } else {
    copyBounded(parent, ".", pathCapacity);
  }
  int parentFd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return -1;
  int result = purgeTreeAt(parentFd, name);
  int error = errno;
  close(parentFd);
  errno = error;
  return result;
}
