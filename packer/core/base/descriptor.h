// An owned file descriptor, closed when it goes out of scope, and the few
// calls on descriptors that the packer makes in more than one place.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandolin {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }
  // For a file just written: close() is where some file systems report that
  // the data did not get there. False (errno set) then.
  bool close() { return ::close(release()) == 0; }

 private:
  int fd_;
};

// Writes all of bytes, going on after interruptions; false (errno set) when
// a write fails.
bool writeAll(int fd, std::string_view bytes);

// The names in the directory open at dirFd, "." and ".." left out; false
// (errno set) when it cannot be read. dirFd stays open.
bool readDirectory(int dirFd, std::vector<std::string>& names);

}  // namespace vandolin
