/*
 * Writes whole buffers and lists directories through raw descriptors, leaving the cause of a
 * failure in errno.
 */
#include "descriptor.h"

#include <dirent.h>

#include <cerrno>

namespace vandolin {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool readDirectory(int dirFd, std::vector<std::string>& names) {
  // fdopendir takes the descriptor over: give it a copy.
  Descriptor own(dup(dirFd));
  if (own.get() < 0) return false;
  DIR* dir = fdopendir(own.get());
  if (dir == nullptr) return false;
  own.release();
  errno = 0;
  while (dirent* item = readdir(dir)) {
    std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    // readdir returns null both at the end and on error; an errno cleared before each call tells
    // them apart.
    errno = 0;
  }
  int error = errno;
  closedir(dir);
  // closedir may have changed errno.
  errno = error;
  return error == 0;
}

}  // namespace vandolin
