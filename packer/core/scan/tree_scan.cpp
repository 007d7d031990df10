/*
 * Walks an application directory into a ScannedTree and later reopens its files for reading.
 * scanTree opens the root, lets Walker collect entries and warnings recursively, has the main
 * program moved to the front, and hands the root's descriptor on with the result. openScannedFile
 * starts from that descriptor and accepts a file only if it matches the device, inode and size
 * noted in its entry. Exclusion and link reach are decided on names alone, without touching the
 * file system. The record sizes at the end are what the container's frames are planned from, so
 * they have to agree with what is written for each entry.
 */
#include "tree_scan.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "descriptor.h"
#include "failure.h"

namespace vandolin {

namespace {

// O_NONBLOCK: a fifo swapped in for a file must not stall the open.
constexpr int fileOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Names the file type for the refusal in walk, which calls it only for what is neither a regular
// file, a link nor a directory.
const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a fifo";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file, link or directory";
}

// Good for one scan: walk from the top with an empty prefix, then finish, which moves the tree
// out. The options are held by reference and must outlive the walker.
class Walker {
 public:
  Walker(std::string root, uid_t rootOwner, const ScanOptions& options)
      : root_(std::move(root)), rootOwner_(rootOwner), options_(options) {
    tree_.root = root_;
  }

  void walk(int dirFd, const std::string& prefix) {
    std::vector<std::string> children = listDirectory(dirFd, prefix);
    // Done before the check for emptiness, so a directory that holds nothing but the output is
    // reported as empty. Excluded children are still in the list at that point, so a directory
    // emptied by patterns gets no warning.
    leaveOutOutput(dirFd, prefix, children);
    if (children.empty() && !prefix.empty()) {
      tree_.warnings.push_back("empty directory " + shown(prefix) + " cannot be carried; it is left out");
    }
    // Sorted here rather than as a whole list at the end: a directory's
    // files stay next to each other, and a file that derives from another
    // (a compiled module in a subdirectory beside its source) stays within
    // the compression window of it. That made the output 3 % smaller on a
    // Python tree than one byte-wise order of whole names.
    std::sort(children.begin(), children.end());
    std::vector<std::pair<std::string, std::string>> subdirectories;
    for (const std::string& child : children) {
      std::string name = prefix.empty() ? child : prefix + "/" + child;
      // The limit applies to the whole relative path, not to one component, and is checked before
      // the patterns, so an excluded name that is too long still stops the scan.
      if (name.size() > maxNameLength) {
        throw Failure(shown(name) + ": name is " + std::to_string(name.size()) + " bytes long; at most " +
                      std::to_string(maxNameLength) + " can be carried");
      }
      struct stat info;
      if (fstatat(dirFd, child.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) failWithErrno(shown(name));
      // Comes before the type is looked at, so a socket or fifo that a pattern excludes does not
      // fail the scan. An excluded directory is never entered, which leaves out everything below
      // it without matching those names.
      if (isExcluded(options_.excludes, name, S_ISDIR(info.st_mode))) continue;
      if (S_ISDIR(info.st_mode)) {
        subdirectories.emplace_back(child, name);
      } else if (S_ISREG(info.st_mode)) {
        // Fail now rather than halfway through compressing.
        Descriptor file(openat(dirFd, child.c_str(), fileOpenFlags));
        struct stat opened;
        if (file.get() < 0 || fstat(file.get(), &opened) != 0) failWithErrno("cannot read " + shown(name));
        // The name may have come to mean another file between fstatat and openat; the same device
        // and inode show that both saw one file.
        if (!S_ISREG(opened.st_mode) || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
          throw Failure(shown(name) + " changed while it was scanned");
        }
        refuseForeignHardLink(name, opened);
        // Size and mode come from the opened file rather than from the earlier fstatat. Size,
        // device and inode are what openScannedFile compares later.
        add(TreeEntry{name, false, (opened.st_mode & 0111) != 0, static_cast<uint64_t>(opened.st_size), {},
                      static_cast<uint64_t>(opened.st_dev), static_cast<uint64_t>(opened.st_ino)});
      } else if (S_ISLNK(info.st_mode)) {
        std::string target = readLink(dirFd, child, name);
        warnAboutReach(name, target);
        add(TreeEntry{name, true, false, 0, std::move(target)});
      } else {
        throw Failure(shown(name) + " is " + kindOf(info.st_mode) +
                      "; only regular files, symbolic links and directories can be packed");
      }
    }
    // Entered only after this directory's own entries are added, which puts files before
    // subdirectories. O_NOFOLLOW makes the open fail if a link has taken the directory's place, so
    // the walk cannot be led out of the tree.
    for (const auto& [child, name] : subdirectories) {
      Descriptor sub(openat(dirFd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) failWithErrno("cannot read directory " + shown(name));
      walk(sub.get(), name);
    }
  }

  ScannedTree finish() {
    auto& entries = tree_.entries;
    auto mainEntry = options_.mainName ? findNamedMain(*options_.mainName) : findOnlyExecutable();
    // Moves the main program to the front and keeps the order of the rest: a, b, main, c becomes
    // main, a, b, c. Both finders throw rather than return end(), so mainEntry + 1 is valid.
    std::rotate(entries.begin(), mainEntry, mainEntry + 1);
    return std::move(tree_);
  }

 private:
  std::string shown(const std::string& name) const { return printable(root_ + "/" + name); }

  // Whoever may write into APPDIR may link in a file they cannot read
  // (where the kernel lets them: fs.protected_hardlinks=0); the link is
  // all that is theirs, the file's owner is someone else's.
  void refuseForeignHardLink(const std::string& name, const struct stat& info) const {
    // With user 1000 packing a tree owned by user 1001, a file with several links passes if it
    // belongs to either of them and is refused if it belongs to user 0. A file with a single link
    // passes whoever owns it.
    if (info.st_nlink <= 1 || info.st_uid == geteuid() || info.st_uid == rootOwner_) return;
    throw Failure(shown(name) + " is a hard link (" + std::to_string(info.st_nlink) + " links) to a file of user " +
                  std::to_string(info.st_uid) + ", who is neither you nor the owner of " + printable(root_) +
                  "; copy it in if it belongs there");
  }

  void add(TreeEntry entry) {
    if (entry.name.size() > longNameWarningLength) {
      tree_.warnings.push_back(shown(entry.name) + ": name is " + std::to_string(entry.name.size()) +
                               " bytes long; below a deep extraction directory it may exceed the " +
                               std::to_string(attachedformat::pathCapacity) + "-byte path limit");
    }
    tree_.entries.push_back(std::move(entry));
    // The count already includes the entry just added, so the first call gets 1.
    if (options_.onEntry) options_.onEntry(tree_.entries.size());
  }

  // A venv's bin/python3 -> /usr/bin/python3 packs fine and then fails
  // on a machine without that file.
  void warnAboutReach(const std::string& name, const std::string& target) {
    // Only warns; the link is packed with its target unchanged.
    LinkReach reach = linkReach(name, target);
    std::string link = "link " + shown(name) + " -> " + printable(target);
    if (reach == LinkReach::absolute) {
      tree_.warnings.push_back(link + " is absolute: once unpacked it leads out of the application");
    } else if (reach == LinkReach::outside) {
      tree_.warnings.push_back(link + " leads out of " + printable(root_));
    }
  }

  void leaveOutOutput(int dirFd, const std::string& prefix, std::vector<std::string>& children) {
    if (!options_.output) return;
    struct stat info;
    if (fstat(dirFd, &info) != 0) failWithErrno("cannot read directory " + shown(prefix));
    // Asked for every directory walked, since the output's directory may be anywhere in the tree.
    // Files of the same names in other directories stay in.
    if (info.st_dev != options_.output->device || info.st_ino != options_.output->inode) return;
    tree_.outputInside = true;
    const std::vector<std::string>& names = options_.output->names;
    std::erase_if(children, [&](const std::string& child) {
      return std::find(names.begin(), names.end(), child) != names.end();
    });
  }

  std::vector<std::string> listDirectory(int dirFd, const std::string& prefix) {
    std::vector<std::string> names;
    if (!readDirectory(dirFd, names)) failWithErrno("cannot read directory " + shown(prefix));
    return names;
  }

  std::string readLink(int dirFd, const std::string& child, const std::string& name) {
    std::string target(4096, '\0');
    ssize_t length = readlinkat(dirFd, child.c_str(), target.data(), target.size());
    if (length < 0) failWithErrno("cannot read link " + shown(name));
    // readlinkat adds no terminator and returns the number of bytes it placed, so this cuts off
    // the unused zeros, which would otherwise count as part of the target.
    target.resize(static_cast<size_t>(length));
    if (target.size() > maxNameLength) {
      throw Failure(shown(name) + ": link target is " + std::to_string(target.size()) +
                    " bytes long; at most " + std::to_string(maxNameLength) + " can be carried");
    }
    return target;
  }

  // Looks the normalized name up among the scanned entries. If it is missing there but exists on
  // disk, the patterns are tried again to find the one that left it out, for a more useful message
  // than "not a file".
  std::vector<TreeEntry>::iterator findNamedMain(const std::string& given) {
    std::string name = normalizeMainName(given);
    auto& entries = tree_.entries;
    auto found = std::find_if(entries.begin(), entries.end(), [&](const TreeEntry& e) { return e.name == name; });
    struct stat info;
    if (found == entries.end() && lstat((root_ + "/" + name).c_str(), &info) == 0) {
      // For a/b/c this tries a and a/b as directories, then a/b/c itself as a file, because the
      // walk stops at the first excluded directory and never sees what is below.
      for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        excludedMain(given, name.substr(0, slash), true);
      }
      excludedMain(given, name, false);
    }
    if (found == entries.end()) {
      throw Failure("main program " + printable(given) + " is not a file in " + printable(root_));
    }
    // Checked before the execute bit: links are added with executable false and would otherwise
    // get the wrong message.
    if (found->symlink) {
      throw Failure("main program " + shown(name) + " is a symbolic link; it must be a regular file");
    }
    if (!found->executable) {
      throw Failure("main program " + shown(name) + " is not executable (no execute bit set)");
    }
    return found;
  }

  // Throws when a pattern excludes the main program, or a directory above it.
  void excludedMain(const std::string& given, const std::string& path, bool directory) {
    for (const std::string& pattern : options_.excludes) {
      // Patterns are tried one at a time so that the message can name the one responsible.
      if (isExcluded({pattern}, path, directory)) {
        throw Failure("main program " + printable(given) + " is excluded by --exclude " + printable(pattern) +
                      "; the main program cannot be left out");
      }
    }
  }

  std::vector<TreeEntry>::iterator findOnlyExecutable() {
    auto& entries = tree_.entries;
    std::vector<std::vector<TreeEntry>::iterator> candidates;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      // A name without a slash lies at the top level; executables further down are not considered,
      // however few there are.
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

  // Brings the given path into the form entry names have, so that they can be compared as strings:
  // ./bin//app/ becomes bin/app. A ".." is refused even where the path would stay inside, as in
  // bin/../app. A lone "." gives an empty name, which no entry has.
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
      start = end + 1;
    }
    return name;
  }

  std::string root_;
  uid_t rootOwner_;
  const ScanOptions& options_;
  ScannedTree tree_;
};

}  // namespace

ScannedTree scanTree(const std::string& appDir, const ScanOptions& options) {
  // No O_NOFOLLOW here, unlike below the root, so the application directory itself may be given as
  // a link.
  Descriptor root(open(appDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) failWithErrno("cannot read application directory " + printable(appDir));
  struct stat rootInfo;
  if (fstat(root.get(), &rootInfo) != 0) failWithErrno("cannot read application directory " + printable(appDir));
  Walker walker(appDir, rootInfo.st_uid, options);
  walker.walk(root.get(), "");
  ScannedTree tree = walker.finish();
  // Moved only now, because the walk works on this descriptor. Later reads then start from the
  // very directory that was scanned, even if its path has come to name another.
  tree.rootFd = std::move(root);
  return tree;
}

// The entry's size must be the one the scan saw. For an entry whose source changes the contents,
// appendContents passes a copy with the original size put back.
Descriptor openScannedFile(const ScannedTree& tree, const TreeEntry& entry) {
  const std::string shown = printable(tree.root + "/" + entry.name);
  auto changed = [&](const std::string& how) -> Failure {
    return Failure(shown + " changed while it was packed: " + how);
  };
  // A link, a file or nothing where a directory or the file was scanned.
  auto swapped = [](int error) { return error == ELOOP || error == ENOTDIR || error == ENOENT; };
  Descriptor directory;
  int at = tree.rootFd.get();
  size_t start = 0;
  // For a/b/c this opens a below the root and b below a; start is then left at c, which is opened
  // as the file.
  for (size_t slash; (slash = entry.name.find('/', start)) != std::string::npos; start = slash + 1) {
    std::string part = entry.name.substr(start, slash - start);
    Descriptor next(openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 && swapped(errno)) {
      throw changed(printable(entry.name.substr(0, slash)) + " is no longer the directory that was scanned");
    }
    if (next.get() < 0) failWithErrno("cannot read " + shown);
    // Keeps the descriptor that the next openat starts from beyond this turn of the loop; next
    // itself ends with it.
    directory = std::move(next);
    at = directory.get();
  }
  Descriptor file(openat(at, entry.name.c_str() + start, fileOpenFlags));
  if (file.get() < 0 && swapped(errno)) throw changed("it is no longer the file that was scanned");
  struct stat info;
  if (file.get() < 0 || fstat(file.get(), &info) != 0) failWithErrno("cannot read " + shown);
  // The type is checked again because the open also succeeds on a fifo. Device and inode then
  // settle that this is the scanned file, whatever directories led to it.
  if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_dev) != entry.device ||
      static_cast<uint64_t>(info.st_ino) != entry.inode) {
    throw changed("it is no longer the file that was scanned");
  }
  if (static_cast<uint64_t>(info.st_size) != entry.size) {
    throw changed(std::to_string(entry.size) + " bytes, then " + std::to_string(info.st_size));
  }
  return file;
}

bool isExcluded(const std::vector<std::string>& patterns, const std::string& name, bool directory) {
  std::string_view last = name;
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  for (std::string pattern : patterns) {
    bool directoriesOnly = false;
    // Strips all trailing slashes, so build// means the same as build/, but leaves a lone "/" as
    // it is; that one has nothing after its slash and matches nothing.
    while (pattern.size() > 1 && pattern.back() == '/') {
      pattern.pop_back();
      directoriesOnly = true;
    }
    if (directoriesOnly && !directory) continue;
    bool matched = false;
    if (pattern.find('/') == std::string::npos) {
      matched = fnmatch(pattern.c_str(), std::string(last).c_str(), 0) == 0;
    } else {
      size_t start = pattern.find_first_not_of('/');
      matched = start != std::string::npos &&
                fnmatch(pattern.c_str() + start, name.c_str(), FNM_PATHNAME) == 0;
    }
    if (matched) return true;
  }
  return false;
}

LinkReach linkReach(const std::string& name, const std::string& target) {
  if (target.starts_with('/')) return LinkReach::absolute;
  // The slashes in the name count the directories between the top and the link. For bin/python ->
  // ../lib/python the depth goes from 1 to 0 and then up to 2, so it stays inside; ../../lib would
  // reach -1.
  long depth = static_cast<long>(std::count(name.begin(), name.end(), '/'));
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = std::min(target.find('/', start), target.size());
    std::string_view part(target.data() + start, end - start);
    if (part == "..") {
      // Returns at the first step above the top, even if later components would lead back in,
      // since that would depend on the name of the directory the tree is unpacked into.
      if (--depth < 0) return LinkReach::outside;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return LinkReach::inside;
}

// For a file this covers the head and the contents, for a link the head with its target.
// planFrames places the frame cuts by these sums, and FrameWriter throws when the stream comes out
// longer than planned.
uint64_t recordSize(const TreeEntry& entry) {
  return entry.symlink ? attachedformat::linkRecordSize(entry.name.size(), entry.target.size())
                       : attachedformat::fileRecordSize(entry.name.size(), entry.size);
}

uint64_t entryStreamSize(const std::vector<TreeEntry>& entries) {
  // Starting from the end marker gives an empty list the size of the marker alone.
  uint64_t size = attachedformat::endMarkerSize;
  for (const TreeEntry& entry : entries) size += recordSize(entry);
  return size;
}

}  // namespace vandolin
