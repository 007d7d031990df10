/*
 * Turns an application directory into a flat list of files and links with the main program in
 * front. The walk goes down through directory descriptors, collecting entries and warnings in one
 * shared tree, and throws at the first thing that cannot be packed. Only after the walk is the
 * list sorted and the main program looked up, since that search relies on the order. The size
 * computed at the end follows the record layout that the extracting side reads back.
 */
#include "packer/tree_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "packer/failure.h"

namespace vandolin {

namespace {

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice; a negative value from a failed open may be held and is not closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Called once directories, regular files and links have been dealt with, so these need no case
// here.
const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a fifo";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file, link or directory";
}

class Walker {
 public:
  explicit Walker(std::string root) : root_(std::move(root)) { tree_.root = root_; }

  // Recurses depth first. The prefix is the path below the root, empty for the root itself, and
  // one descriptor stays open for each level of nesting.
  void walk(int dirFd, const std::string& prefix) {
    std::vector<std::string> children = listDirectory(dirFd, prefix);
    // An empty root gets no warning, because finish() then throws for want of a main program.
    if (children.empty() && !prefix.empty()) {
      tree_.warnings.push_back("empty directory " + shown(prefix) + " cannot be carried; it is left out");
    }
    for (const std::string& child : children) {
      std::string name = prefix.empty() ? child : prefix + "/" + child;
      if (name.size() > maxNameLength) {
        throw Failure(shown(name) + ": name is " + std::to_string(name.size()) + " bytes long; at most " +
                      std::to_string(maxNameLength) + " can be carried");
      }
      struct stat info;
      // Without following links, so that a link is recorded as a link even when it points to a
      // directory or to nothing.
      if (fstatat(dirFd, child.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) failWithErrno(shown(name));
      if (S_ISDIR(info.st_mode)) {
        // O_NOFOLLOW makes the open fail if a link has taken the directory's place since the
        // fstatat above.
        FileDescriptor sub(openat(dirFd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) failWithErrno("cannot read directory " + shown(name));
        walk(sub.get(), name);
      } else if (S_ISREG(info.st_mode)) {
        // Fail now rather than halfway through compressing.
        FileDescriptor file(openat(dirFd, child.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (file.get() < 0) failWithErrno("cannot read " + shown(name));
        // Any one of the three execute bits marks the file executable. The size is the one seen by
        // fstatat, before the file was opened.
        add(TreeEntry{name, false, (info.st_mode & 0111) != 0, static_cast<uint64_t>(info.st_size), {}});
      } else if (S_ISLNK(info.st_mode)) {
        add(TreeEntry{name, true, false, 0, readLink(dirFd, child, name)});
      } else {
        throw Failure(shown(name) + " is " + kindOf(info.st_mode) +
                      "; only regular files, symbolic links and directories can be packed");
      }
    }
  }

  // To be called once, after walk(), as it moves the tree out. The rotation puts the main program
  // first and keeps the others sorted: a, b, run, z becomes run, a, b, z. extractPayload() takes
  // the first record as the program to start.
  ScannedTree finish(const std::optional<std::string>& mainName) {
    auto& entries = tree_.entries;
    std::sort(entries.begin(), entries.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
    auto mainEntry = mainName ? findNamedMain(*mainName) : findOnlyExecutable();
    std::rotate(entries.begin(), mainEntry, mainEntry + 1);
    return std::move(tree_);
  }

 private:
  std::string shown(const std::string& name) const { return printable(root_ + "/" + name); }

  // A long name draws a warning only; the entry is still added.
  void add(TreeEntry entry) {
    if (entry.name.size() > longNameWarningLength) {
      tree_.warnings.push_back(shown(entry.name) + ": name is " + std::to_string(entry.name.size()) +
                               " bytes long; below a deep extraction directory it may exceed the "
                               "4096-byte path limit");
    }
    tree_.entries.push_back(std::move(entry));
  }

  std::vector<std::string> listDirectory(int dirFd, const std::string& prefix) {
    // fdopendir takes the descriptor over; keep ours for the *at calls.
    int own = dup(dirFd);
    if (own < 0) failWithErrno("dup");
    DIR* dir = fdopendir(own);
    if (dir == nullptr) {
      close(own);
      failWithErrno("cannot read directory " + shown(prefix));
    }
    // The duplicate shares its read position with dirFd, so after this loop a second listing of
    // the same descriptor would start at the end.
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared again after each name because storing the name may change it.
    errno = 0;
    while (dirent* item = readdir(dir)) {
      std::string_view name = item->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    // Saved before closedir, which may overwrite it.
    int error = errno;
    closedir(dir);
    if (error != 0) failWithErrno("cannot read directory " + shown(prefix), error);
    return names;
  }

  std::string readLink(int dirFd, const std::string& child, const std::string& name) {
    std::string target(4096, '\0');
    ssize_t length = readlinkat(dirFd, child.c_str(), target.data(), target.size());
    if (length < 0) failWithErrno("cannot read link " + shown(name));
    // readlinkat writes no terminating zero, so the returned count is what ends the text.
    target.resize(static_cast<size_t>(length));
    if (target.size() > maxNameLength) {
      throw Failure(shown(name) + ": link target is " + std::to_string(target.size()) +
                    " bytes long; at most " + std::to_string(maxNameLength) + " can be carried");
    }
    return target;
  }

  // Needs the entries sorted by name. Directories are not entries, so naming one ends in the "not
  // a file" message.
  std::vector<TreeEntry>::iterator findNamedMain(const std::string& given) {
    std::string name = normalizeMainName(given);
    auto& entries = tree_.entries;
    auto found = std::lower_bound(entries.begin(), entries.end(), name,
                                  [](const TreeEntry& e, const std::string& n) { return e.name < n; });
    if (found == entries.end() || found->name != name) {
      throw Failure("main program " + printable(given) + " is not a file in " + printable(root_));
    }
    if (found->symlink) {
      throw Failure("main program " + shown(name) + " is a symbolic link; it must be a regular file");
    }
    if (!found->executable) {
      throw Failure("main program " + shown(name) + " is not executable (no execute bit set)");
    }
    return found;
  }

  std::vector<TreeEntry>::iterator findOnlyExecutable() {
    auto& entries = tree_.entries;
    std::vector<std::vector<TreeEntry>::iterator> candidates;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      // A slash in the name means a lower level: "bin/tool" is no candidate, "tool" is.
      if (!it->symlink && it->executable && it->name.find('/') == std::string::npos) candidates.push_back(it);
    }
    if (candidates.size() == 1) return candidates.front();
    if (candidates.empty()) {
      throw Failure("no executable regular file at the top level of " + printable(root_) +
                    "; name the main program with --main");
    }
    std::string names;
    for (auto it : candidates) names += (names.empty() ? "" : ", ") + printable(it->name);
    throw Failure(std::to_string(candidates.size()) + " executable files at the top level of " +
                  printable(root_) + " (" + names + "); choose the main program with --main");
  }

  // Brings the given path into the form the walk produces: "./bin//app/" becomes "bin/app". A ".."
  // is refused wherever it stands, even in "a/../b", and "." alone gives an empty name, which
  // matches no entry.
  std::string normalizeMainName(const std::string& given) {
    if (given.empty() || given.front() == '/') {
      throw Failure("--main " + printable(given) + ": give a path relative to " + printable(root_));
    }
    std::string name;
    size_t start = 0;
    while (start <= given.size()) {
      size_t end = std::min(given.find('/', start), given.size());
      std::string_view part(given.data() + start, end - start);
      if (part == "..") throw Failure("--main " + printable(given) + ": \"..\" leaves " + printable(root_));
      if (!part.empty() && part != ".") {
        if (!name.empty()) name.push_back('/');
        name.append(part);
      }
      // After the last part end equals the size, so this steps one past it and ends the loop.
      start = end + 1;
    }
    return name;
  }

  std::string root_;
  ScannedTree tree_;
};

}  // namespace

ScannedTree scanTree(const std::string& appDir, const std::optional<std::string>& mainName) {
  // No O_NOFOLLOW here: the application directory may itself be given as a link, unlike
  // directories below it.
  FileDescriptor root(open(appDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) failWithErrno("cannot read application directory " + printable(appDir));
  Walker walker(appDir);
  walker.walk(root.get(), "");
  return walker.finish(mainName);
}

// A regular file "run" of 10 bytes takes 3 + 2 for name, zero byte and flags, then 8 for the size
// field and 10 of content, 23 in all; with the end marker the stream is 24 bytes. A link stores
// its target and a zero byte instead.
uint64_t entryStreamSize(const std::vector<TreeEntry>& entries) {
  uint64_t size = 1;  // end marker
  for (const TreeEntry& entry : entries) {
    size += entry.name.size() + 2;  // name, its zero byte, flags
    size += entry.symlink ? entry.target.size() + 1 : 8 + entry.size;
  }
  return size;
}

}  // namespace vandolin
