#include "extractor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "attached_data_reader.h"
#include "attached_format.h"
#include "descriptor.h"
#include "failure.h"
#include "tree_guard.h"

namespace vandolin {

namespace {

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

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw Failure("refusing entry " + printable(name) + ": " + why + "; nothing was extracted");
}

// The way to dir, dir itself included when it exists, checked as a run
// checks the way to its directory (tree_guard.h); it ends where a component
// is missing (extract makes the rest).
void checkWayTo(const std::string& dir) {
  WayWalk walk;
  switch (checkWay(dir.c_str(), true, geteuid(), &walk)) {
    case WayVerdict::whole:
    case WayVerdict::ends:
      return;
    case WayVerdict::refused:
      throw Failure("refusing to extract into " + printable(dir) + ": " + printable(walk.reached) + " " + walk.reason);
    case WayVerdict::cwdUnreadable:
      throw Failure("refusing to extract into " + printable(dir) + ": the working directory cannot be read");
    case WayVerdict::unreadable:
      failWithErrno("cannot use " + printable(walk.reached), walk.error);
    case WayVerdict::tooManyLinks:
      throw Failure("cannot use " + printable(dir) + ": too many symbolic links on the way");
    case WayVerdict::tooLong:
      break;
  }
  throw Failure("cannot use " + printable(dir) + ": a path on the way has " +
                std::to_string(attachedformat::pathCapacity) + " bytes or more");
}

// Makes dir (and its missing parents), or checks that it is an empty
// directory, and opens it. What it made, removeMade takes away again.
class Target {
 public:
  explicit Target(const std::string& dir) {
    try {
      // Again once all of it exists: a missing part could have been put
      // there by someone else before it was made.
      checkWayTo(dir);
      open(dir);
      checkWayTo(dir);
    } catch (...) {
      removeMade();
      throw;
    }
  }

  int fd() const { return fd_.get(); }

  // False when something could not be removed.
  bool removeMade() noexcept {
    fd_.reset();
    bool removed = true;
    for (auto path = made_.rbegin(); path != made_.rend(); ++path) removed = rmdir(path->c_str()) == 0 && removed;
    made_.clear();
    return removed;
  }

 private:
  void open(const std::string& dir) {
    struct stat info;
    if (stat(dir.c_str(), &info) != 0) {
      if (errno != ENOENT) failWithErrno("cannot use " + printable(dir));
      make(dir);
    } else if (!S_ISDIR(info.st_mode)) {
      throw Failure(printable(dir) + " is not a directory");
    }
    fd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_.get() < 0) failWithErrno("cannot open " + printable(dir));
    std::vector<std::string> names;
    if (!readDirectory(fd_.get(), names)) failWithErrno("cannot read " + printable(dir));
    if (!names.empty()) throw Failure(printable(dir) + " is not empty; extract into a new or empty directory");
  }

  void make(const std::string& dir) {
    std::vector<std::filesystem::path> missing;
    struct stat info;
    for (std::filesystem::path path = dir; !path.empty() && stat(path.c_str(), &info) != 0 && errno == ENOENT;
         path = path.parent_path()) {
      missing.push_back(path);
    }
    for (auto path = missing.rbegin(); path != missing.rend(); ++path) {
      if (mkdir(path->c_str(), 0777) == 0) {
        made_.push_back(path->string());
      } else if (errno != EEXIST) {
        failWithErrno("cannot make " + printable(path->string()));
      }
    }
  }

  Descriptor fd_;
  std::vector<std::string> made_;
};

// A signal that would end the packer while it extracts is held back and
// served between entries and pieces of contents, after what was written
// has been removed.
class InterruptionsHeld {
 public:
  InterruptionsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signalNumber : signals) sigaddset(&held, signalNumber);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~InterruptionsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  InterruptionsHeld(const InterruptionsHeld&) = delete;
  InterruptionsHeld& operator=(const InterruptionsHeld&) = delete;

  struct Interrupted {};
  void throwIfPending() const {
    sigset_t pending;
    if (sigpending(&pending) != 0) return;
    for (int signalNumber : signals) {
      if (sigismember(&pending, signalNumber) == 1 && sigismember(&previous_, signalNumber) != 1) throw Interrupted{};
    }
  }

 private:
  static constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP};
  sigset_t previous_;
};

// The second pass.
class Writer {
 public:
  Writer(int rootFd, std::string dir) : root_(rootFd), dir_(std::move(dir)) {}

  // replacing: the entry takes the place of an earlier file or link of its
  // name, as a run of data of one frame does.
  void begin(const ListedEntry& entry, bool replacing) {
    finishFile();
    std::vector<std::string> parts = components(entry.name);
    std::string path = dir_;
    Descriptor parent = enterParent(parts, true, path);
    path += "/" + parts.back();
    if (replacing && unlinkat(parent.get(), parts.back().c_str(), 0) != 0) {
      failWithErrno("cannot replace " + printable(path));
    }
    if (entry.symlink()) {
      if (symlinkat(entry.target.c_str(), parent.get(), parts.back().c_str()) != 0) {
        failWithErrno("cannot make the link " + printable(path));
      }
      if (!replacing) made_.push_back({entry.name, false});
      return;
    }
    file_.reset(openat(parent.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0666));
    if (file_.get() < 0) failWithErrno("cannot write " + printable(path));
    if (!replacing) made_.push_back({entry.name, false});
    path_ = path;
    if (entry.executable()) addExecutePermission();
  }

  void contents(std::string_view bytes) {
    if (!writeAll(file_.get(), bytes)) failWithErrno("cannot write " + printable(path_));
  }

  void finishFile() {
    if (file_.get() >= 0 && !file_.close()) failWithErrno("cannot write " + printable(path_));
  }

  // Removes what begin made, newest first, so that each directory is empty
  // when its turn comes. False when something could not be removed.
  bool removeMade() noexcept {
    file_.reset();
    bool removed = true;
    try {
      for (auto item = made_.rbegin(); item != made_.rend(); ++item) {
        std::vector<std::string> parts = components(item->name);
        std::string ignored;
        Descriptor parent = enterParent(parts, false, ignored);
        removed = unlinkat(parent.get(), parts.back().c_str(), item->directory ? AT_REMOVEDIR : 0) == 0 && removed;
      }
    } catch (...) {
      removed = false;
    }
    made_.clear();
    return removed;
  }

 private:
  struct Made {
    std::string name;
    bool directory;
  };

  // The directory that holds the last of parts, walked down from the root
  // without following links; missing ones are made when make is set.
  Descriptor enterParent(const std::vector<std::string>& parts, bool make, std::string& path) {
    Descriptor parent(dup(root_));
    if (parent.get() < 0) failWithErrno("dup");
    std::string name;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      path += "/" + parts[i];
      name += (i == 0 ? "" : "/") + parts[i];
      if (make) {
        if (mkdirat(parent.get(), parts[i].c_str(), 0777) == 0) {
          made_.push_back({name, true});
        } else if (errno != EEXIST) {
          failWithErrno("cannot make " + printable(path));
        }
      }
      // O_NOFOLLOW: a link standing here fails, it is never gone through.
      Descriptor next(openat(parent.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) failWithErrno("cannot enter " + printable(path));
      parent = std::move(next);
    }
    return parent;
  }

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
  std::vector<Made> made_;
};

}  // namespace

std::optional<std::string> EntryNameRule::refusal(const ListedEntry& entry) {
  const std::string& name = entry.name;
  replaces_ = false;
  if (name.empty()) return "empty name";
  if (name.front() == '/') return "absolute name";
  std::vector<std::string> parts = components(name);
  std::string path;
  auto damaged = [&](const std::string& why) {
    return Failure("damaged attached data: in data of several frames, " + printable(name) + " " + why);
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part == "." || part == "..") {
      return part.empty() ? "empty component" : "\"" + part + "\" component";
    }
    path += (i == 0 ? "" : "/") + part;
    auto found = made_.find(path);
    if (found == made_.end()) continue;
    if (i + 1 == parts.size()) {
      if (severalFrames_) throw damaged("is written a second time");
      if (found->second == Kind::directory) return "the name was written before";
      replaces_ = true;
      continue;
    }
    if (found->second == Kind::link) {
      if (severalFrames_) throw damaged("leads through the symbolic link " + printable(path) + " written before");
      return "it would lead through the symbolic link " + printable(path) + " written before";
    }
    if (found->second == Kind::file) {
      if (severalFrames_) throw damaged("needs " + printable(path) + ", written before as a file, as a directory");
      return printable(path) + " was written before as a file";
    }
  }
  path.clear();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    path += (i == 0 ? "" : "/") + parts[i];
    made_.emplace(path, Kind::directory);
  }
  made_[name] = entry.symlink() ? Kind::link : Kind::file;
  return std::nullopt;
}

ExtractedSize extractTo(const std::string& file, const std::string& dir, const std::function<void()>& complete) {
  MappedFile mapped(file);
  LocatedData located = locateAttachedData(mapped.bytes());
  EntryNameRule rule(holdsSeveralFrames(located.container));
  // Decoding it all once first also finds a damaged frame before anything
  // is written.
  std::vector<bool> replacing;
  readContainer(located.container, [&](const ListedEntry& entry) {
    if (auto why = rule.refusal(entry)) refuse(entry.name, *why);
    replacing.push_back(rule.replacesEarlier());
  });

  // Once released, a held signal ends the packer as it would have.
  InterruptionsHeld held;
  Target target(dir);
  Writer writer(target.fd(), dir);
  // A failure midway (a name too long for the file system, a full disk)
  // leaves dir as it was: missing or empty.
  auto removeWritten = [&] {
    bool removed = writer.removeMade();
    return target.removeMade() && removed;
  };
  ExtractedSize size;
  try {
    readContainer(
        located.container,
        [&](const ListedEntry& entry) {
          held.throwIfPending();
          writer.begin(entry, replacing.at(size.entries));
          ++size.entries;
          if (!entry.symlink()) size.fileBytes += entry.size;
        },
        [&](std::string_view bytes) {
          held.throwIfPending();
          writer.contents(bytes);
        });
    writer.finishFile();
    held.throwIfPending();
    if (complete) complete();
  } catch (const InterruptionsHeld::Interrupted&) {
    // Released as this unwinds, the signal ends the packer; should it not,
    // the failure is reported.
    bool removed = removeWritten();
    throw Failure(removed ? "interrupted; nothing was extracted"
                          : "interrupted; what was extracted could not all be removed");
  } catch (const Failure& failure) {
    bool removed = removeWritten();
    throw Failure(std::string(failure.what()) +
                  (removed ? "; nothing was extracted" : "; what was extracted could not all be removed"));
  } catch (...) {
    removeWritten();
    throw;
  }
  return size;
}

}  // namespace vandolin
