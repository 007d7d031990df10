// Files that exist only while a command runs: a private work directory, and
// the output, written under a temporary name beside its final place and
// renamed there only once it is complete.
#pragma once

#include <string>

#include "descriptor.h"

namespace vandolin {

// The files a command makes in its work directory, by name: on a signal
// exactly these are removed, so every file made there must be one of them.
inline constexpr const char* workContainer = "attached.bin";
inline constexpr const char* workAssembler = "attached.s";
inline constexpr const char* workLauncher = "launcher.o";
inline constexpr const char* workProgram = "program";
inline constexpr const char* workFiles[] = {workContainer, workAssembler, workLauncher, workProgram};

// A fresh directory below TMPDIR (or /tmp), removed with its contents.
class WorkDirectory {
 public:
  WorkDirectory();
  ~WorkDirectory();
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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
  void copyFrom(const std::string& path);
  // Makes it executable (as far as the umask allows, the owner always) and
  // gives it its final name.
  void commit();

 private:
  std::string finalPath_;
  std::string tempPath_;
  Descriptor fd_;
  bool committed_ = false;
};

// Copies the file at from into a new file at to (mode 0600).
void copyFile(const std::string& from, const std::string& to);

// On SIGINT, SIGTERM and SIGHUP, removes the temporary files made above
// before the packer dies of the signal.
void removeTemporariesOnSignals();

}  // namespace vandolin
