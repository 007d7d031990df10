// A file mapped read-only into memory: how the packer reads packed
// programs, the stub, the loader's cache and the libraries it carries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vandolin {

class MappedFile {
 public:
  explicit MappedFile(const std::string& path);
  // size bytes of a file already open as fd; shownPath names it in a
  // failure.
  MappedFile(int fd, size_t size, const std::string& shownPath);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void map(int fd, size_t size, const std::string& shownPath);
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vandolin
