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
  size_ = static_cast<size_t>(info.st_size);
  if (size_ > 0) {
    data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data_ == MAP_FAILED) {
      data_ = nullptr;
      failWithErrno("cannot read " + printable(path));
    }
  }
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) munmap(data_, size_);
}

}  // namespace vandolin
