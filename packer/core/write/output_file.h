// The output of a command, written under a temporary name beside its final
// place and renamed there only once it is complete.
#pragma once

#include <cstdint>
#include <string>

#include "descriptor.h"

namespace vandolin {

class OutputFile {
 public:
  // Creates the temporary file at once, so an unwritable place fails
  // before any work is done.
  explicit OutputFile(std::string finalPath);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& temporaryPath() const { return tempPath_; }
  const std::string& finalPath() const { return finalPath_; }
  // Copies the file at path into the output from offset on; returns its size.
  uint64_t copyAt(const std::string& path, uint64_t offset);
  // Makes it executable (as far as the umask allows, the owner always) and
  // gives it its final name.
  void commit();

 private:
  std::string finalPath_;
  std::string tempPath_;
  Descriptor fd_;
  bool committed_ = false;
};

// On SIGINT, SIGTERM and SIGHUP, removes the temporary output files before
// the packer dies of the signal.
void removeTemporariesOnSignals();

}  // namespace vandolin
