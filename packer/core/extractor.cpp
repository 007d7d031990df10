/*
 * Unpacks attached data in two passes over the same container. The first gives each entry's name
 * to NameCheck and decodes the contents without keeping them; only when it ends without a Failure
 * is the target directory made or opened. The second drives Writer: begin for an entry, contents
 * for the bytes that follow, and finishFile when the next entry starts or the stream ends. Writer
 * borrows the target's descriptor from extractTo, which keeps it open for the whole pass.
 */
#include "extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <vector>

#include "attached_data_reader.h"
#include "attached_format.h"
#include "descriptor.h"
#include "failure.h"

namespace vandolin {

namespace {

// Splits on '/' and keeps empty parts, so that check can refuse them: "a//b" gives "a", "" and
// "b", and "a/" gives "a" and "", because the loop runs once more when start equals the size.
std::vector<std::string> components(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = std::min(name.find('/', start), name.size());
    parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The message's promise holds because NameCheck alone calls this, and its pass ends before a
// Writer exists.
[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw Failure("refusing entry " + printable(name) + ": " + why + "; nothing was extracted");
}

// The first pass: names only, against what the entries before have made.
class NameCheck {
 public:
  // Walks the name prefix by prefix and records what each prefix will be on disk. After "a/b" the
  // map holds "a" as a directory and "a/b" as a file or link, so "a/c" passes, a later "a" is
  // refused as a repeat, and "a/b/c" is refused because its parent is not a directory.
  void check(const ListedEntry& entry) {
    const std::string& name = entry.name;
    if (name.front() == '/') refuse(name, "absolute name");
    std::vector<std::string> parts = components(name);
    std::string path;
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string& part = parts[i];
      if (part.empty() || part == "." || part == "..") {
        refuse(name, part.empty() ? "empty component" : "\"" + part + "\" component");
      }
      path += (i == 0 ? "" : "/") + part;
      auto found = made_.find(path);
      bool last = i + 1 == parts.size();
      if (!last) {
        if (found != made_.end() && found->second == Kind::link) {
          refuse(name, "it would lead through the symbolic link " + printable(path) + " written before");
        }
        if (found != made_.end() && found->second == Kind::file) {
          refuse(name, printable(path) + " was written before as a file");
        }
        made_[path] = Kind::directory;
      } else {
        if (found != made_.end()) refuse(name, "the name was written before");
        made_[path] = entry.symlink() ? Kind::link : Kind::file;
      }
    }
  }

 private:
  enum class Kind { directory, file, link };
  std::map<std::string, Kind> made_;
};

// Makes dir, or checks that it is an empty directory, and opens it.
Descriptor openTarget(const std::string& dir) {
  struct stat info;
  if (stat(dir.c_str(), &info) != 0) {
    if (errno != ENOENT) failWithErrno("cannot use " + printable(dir));
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw Failure("cannot make " + printable(dir) + ": " + error.message());
  } else if (!S_ISDIR(info.st_mode)) {
    throw Failure(printable(dir) + " is not a directory");
  }
  // The same descriptor serves the emptiness test and the writing, so another directory put at
  // this path afterwards does not receive the files.
  Descriptor fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) failWithErrno("cannot open " + printable(dir));
  std::vector<std::string> names;
  if (!readDirectory(fd.get(), names)) failWithErrno("cannot read " + printable(dir));
  if (!names.empty()) throw Failure(printable(dir) + " is not empty; extract into a new or empty directory");
  return fd;
}

// The second pass.
class Writer {
 public:
  Writer(int rootFd, std::string dir) : root_(rootFd), dir_(std::move(dir)) {}

  void begin(const ListedEntry& entry) {
    finishFile();
    std::vector<std::string> parts = components(entry.name);
    // The walk replaces parent at each level; starting from a duplicate keeps root_ itself open
    // for the next entry.
    Descriptor parent(dup(root_));
    if (parent.get() < 0) failWithErrno("dup");
    std::string path = dir_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      path += "/" + parts[i];
      // An earlier entry may have made this directory already, so EEXIST is no error; the openat
      // below then fails if what stands there is not a directory.
      if (mkdirat(parent.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
        failWithErrno("cannot make " + printable(path));
      }
      // O_NOFOLLOW: a link standing here fails, it is never gone through.
      Descriptor next(openat(parent.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) failWithErrno("cannot enter " + printable(path));
      parent = std::move(next);
    }
    path += "/" + parts.back();
    if (entry.symlink()) {
      if (symlinkat(entry.target.c_str(), parent.get(), parts.back().c_str()) != 0) {
        failWithErrno("cannot make the link " + printable(path));
      }
      return;
    }
    // O_EXCL makes an existing name an error instead of overwriting it. The mode is 0666 less the
    // umask; execute bits come afterwards, for entries marked executable.
    file_.reset(openat(parent.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0666));
    if (file_.get() < 0) failWithErrno("cannot write " + printable(path));
    path_ = path;
    if (entry.executable()) addExecutePermission();
  }

  void contents(std::string_view bytes) {
    if (!writeAll(file_.get(), bytes)) failWithErrno("cannot write " + printable(path_));
  }

  void finishFile() {
    // Some file systems report a failed write only at close, so a failing close counts as a write
    // error.
    if (file_.get() >= 0 && !file_.close()) failWithErrno("cannot write " + printable(path_));
  }

 private:
  // As the packed program does.
  void addExecutePermission() {
    struct stat info;
    if (fstat(file_.get(), &info) != 0) failWithErrno("cannot read back " + printable(path_));
    if (fchmod(file_.get(), attachedformat::executableMode(info.st_mode)) != 0) failWithErrno("cannot make " + printable(path_) + " executable");
  }

  int root_;
  std::string dir_;
  Descriptor file_;
  std::string path_;
};

}  // namespace

ExtractedSize extractTo(const std::string& file, const std::string& dir) {
  MappedFile mapped(file);
  LocatedData located = locateAttachedData(mapped.bytes());
  NameCheck names;
  // Decoding it all once first also finds a damaged frame before anything
  // is written.
  readContainer(located.container, [&](const ListedEntry& entry) { names.check(entry); });

  Descriptor root = openTarget(dir);
  Writer writer(root.get(), dir);
  ExtractedSize size;
  readContainer(
      located.container,
      [&](const ListedEntry& entry) {
        writer.begin(entry);
        ++size.entries;
        if (!entry.symlink()) size.fileBytes += entry.size;
      },
      [&](std::string_view bytes) { writer.contents(bytes); });
  // No further begin follows the last entry, so its file is closed here, where a failure can still
  // throw.
  writer.finishFile();
  return size;
}

}  // namespace vandolin
