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

static int removeInside(int directoryFd);

// Removes the directory name below parentFd with everything in it. A
// directory that gained entries meanwhile survives; that is not a failure.
static int removeDirectory(int parentFd, const char* name, bool* parentMadeWritable) {
  int fd = openTreeDirectory(parentFd, name);
  if (fd < 0) return -1;
  if (removeInside(fd) != 0) return -1;
  if (unlinkat(parentFd, name, AT_REMOVEDIR) == 0) return 0;
  if ((errno == EACCES || errno == EPERM) && !*parentMadeWritable) {
    // The parent is a directory the program made read-only.
    *parentMadeWritable = true;
    if (fchmod(parentFd, 0700) == 0 && unlinkat(parentFd, name, AT_REMOVEDIR) == 0) return 0;
  }
  return errno == ENOTEMPTY || errno == EEXIST ? 0 : -1;
}

// Removes one entry that is not a directory, giving the directory back its
// owner's write bit when the program took it away.
static int removeFile(int directoryFd, const char* name, bool* madeWritable) {
  if (unlinkat(directoryFd, name, 0) == 0) return 0;
  if ((errno == EACCES || errno == EPERM) && !*madeWritable) {
    *madeWritable = true;
    if (fchmod(directoryFd, 0700) == 0 && unlinkat(directoryFd, name, 0) == 0) return 0;
  }
  return -1;
}

// Removes every entry of the open directory and closes it.
static int removeInside(int directoryFd) {
  DIR* directory = fdopendir(directoryFd);
  if (directory == nullptr) {
    int error = errno;
    close(directoryFd);
    errno = error;
    return -1;
  }
  bool madeWritable = false;
  int result = 0;
  while (const dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info;
      if (fstatat(directoryFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        result = -1;
        break;
      }
      isDirectory = S_ISDIR(info.st_mode);
    }
    if ((isDirectory ? removeDirectory(directoryFd, name, &madeWritable)
                     : removeFile(directoryFd, name, &madeWritable)) != 0) {
      result = -1;
      break;
    }
    if (!isDirectory) releaseHeldFile(entry->d_ino);
  }
  int error = errno;
  closedir(directory);
  errno = error;
  return result;
}

int purgeTreeAt(int parentFd, const char* name) {
  int fd = openTreeDirectory(parentFd, name);
  if (fd < 0) return -1;
  if (removeInside(fd) != 0) return -1;
  // A directory that gained entries meanwhile survives, and so does one
  // whose parent the walk may not change; neither is a failure of the walk.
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
