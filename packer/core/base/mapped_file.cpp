/*
 * Maps a regular file, or the first bytes of a descriptor already open, read-only for the life of
 * the object. Both constructors end in map() and the destructor undoes its work, so a view taken
 * from bytes() must not outlive the object.
 */
#include "mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "descriptor.h"
#include "failure.h"

namespace vandolin {

MappedFile::MappedFile(const std::string& path) {
  // O_NONBLOCK: a fifo would wait for a writer before it could be refused.
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) failWithErrno("cannot read " + printable(path));
  struct stat info;
  if (fstat(fd.get(), &info) != 0) failWithErrno("cannot read " + printable(path));
  if (!S_ISREG(info.st_mode)) throw Failure(printable(path) + " is not a regular file");
  map(fd.get(), static_cast<size_t>(info.st_size), path);
}

MappedFile::MappedFile(int fd, size_t size, const std::string& shownPath) { map(fd, size, shownPath); }

void MappedFile::map(int fd, size_t size, const std::string& shownPath) {
  size_ = size;
  // mmap refuses a length of zero, so an empty file keeps data_ null and the destructor has
  // nothing to unmap.
  if (size_ > 0) {
    data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data_ == MAP_FAILED) {
      data_ = nullptr;
      failWithErrno("cannot read " + printable(shownPath));
    }
  }
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) munmap(data_, size_);
}

}  // namespace vandolin
