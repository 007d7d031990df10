/*
 * Finds the directories in which runs keep their trees, lists the kept trees and removes those no
 * longer wanted. A tree is known by a mark file beside it, whose suffix tells a kept tree from one
 * of a single run; markedEntries pairs the two names for both commands. The lock on the mark is
 * what keeps them apart from runs: listing tries it to show use, cleaning holds it while the tree
 * goes. Names are mostly resolved against the open cache directory, and a mark is removed after
 * its tree.
 */
#include "cache.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "descriptor.h"
#include "failure.h"
#include "human_size.h"
#include "stub_format.h"
#include "tree_guard.h"

namespace vandolin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view keptSuffix = stubformat::keptMarkSuffix;
constexpr std::string_view runSuffix = stubformat::runMarkSuffix;

// Both names are relative to the cache directory. A tree with a mark of each kind yields two of
// these.
struct Marked {
  std::string tree;  // the directory's name
  std::string mark;
  bool kept = false;
};

std::vector<Marked> markedEntries(const std::string& dir, int dirFd) {
  std::vector<std::string> names;
  if (!readDirectory(dirFd, names)) failWithErrno("cannot read " + printable(dir));
  // Directory order is arbitrary; sorting makes the output repeatable.
  std::sort(names.begin(), names.end());
  std::vector<Marked> found;
  char tree[NAME_MAX + 1];
  for (const std::string& name : names) {
    for (std::string_view suffix : {keptSuffix, runSuffix}) {
      // The suffix is passed without its length, so it must end in a NUL.
      if (markedTreeName(name.c_str(), suffix.data(), tree, sizeof tree)) {
        found.push_back({tree, name, suffix == keptSuffix});
        break;
      }
    }
  }
  return found;
}

// The mark, locked exclusively, when a run of this user made it and no run
// holds it.
Descriptor lockMark(int dirFd, const std::string& mark, bool* held) {
  Descriptor fd(lockUserMark(dirFd, mark.c_str(), LOCK_EX, true));
  *held = fd.get() < 0 && errno == EWOULDBLOCK;
  // The lock goes with this descriptor: whoever relies on it must keep the descriptor open.
  return fd;
}

// Adds up the lengths of regular files, not the disk blocks they take. Links are not followed, and
// a file with two hard links in the tree counts twice. An error ends the walk, and the sum so far
// is returned.
uint64_t treeSize(const fs::path& root) {
  uint64_t total = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    struct stat info;
    if (lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) total += static_cast<uint64_t>(info.st_size);
  }
  return total;
}

// "ab12-0123456789abcdef" names program "ab12".
std::string programOf(const std::string& tree) {
  // The last dash counts, since a program's name may hold dashes too: "my-tool-0123456789abcdef"
  // gives "my-tool".
  size_t dash = tree.rfind('-');
  return dash == std::string::npos ? tree : tree.substr(0, dash);
}

std::string timeText(time_t when) {
  char text[32];
  struct tm local;
  localtime_r(&when, &local);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

Descriptor openCache(const std::string& dir) {
  Descriptor fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) failWithErrno("cannot open " + printable(dir));
  return fd;
}

// A symbolic link fails this even when it points to a directory of the user.
bool isUsersDirectory(int dirFd, const std::string& name) {
  struct stat info;
  return fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == geteuid();
}

}  // namespace

namespace {

bool isOwnDirectory(const std::string& path, bool privateMode) {
  struct stat info;
  // With privateMode the mode must be exactly 0700; the mask takes in the setuid, setgid and
  // sticky bits, so any of these fails it too.
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
         (!privateMode || (info.st_mode & 07777) == 0700);
}

std::optional<std::string> homeCacheDirectory() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is passed over, as if it were not set.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/vandolin";
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
    home = entry->pw_dir;
  }
  std::string path = home;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path + "/.cache/vandolin";
}

}  // namespace

// The order is the home cache, the shared fallback under the temporary directory, then the private
// places sorted by name.
std::vector<std::string> defaultCacheDirectories() {
  std::vector<std::string> places;
  std::optional<std::string> home = homeCacheDirectory();
  // As a run decides (tree_guard.h).
  if (home && placeUsable(home->c_str())) places.push_back(*home);
  const char* temporary = std::getenv("TMPDIR");
  std::string temp = temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp";
  while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
  std::string name = std::string(stubformat::fallbackPlaceName) + "-" + std::to_string(geteuid());
  std::string fallback = temp + "/" + name;
  // With no usable home cache the fallback is listed even if it does not exist, so the result is
  // never empty and the caller has a directory to name.
  if (isOwnDirectory(fallback, false) || places.empty()) places.push_back(fallback);
  // Private places beside a name another user took, "<name>.<16 hex digits>".
  const size_t suffix = stubformat::privatePlaceSuffixLength;
  std::vector<std::string> privates;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(temp, error)) {
    std::string entryName = entry.path().filename().string();
    // The suffix length includes the dot: with 16 digits it is 17, and the digits start at
    // name.size() + 1.
    if (entryName.size() != name.size() + suffix || !entryName.starts_with(name + ".") ||
        entryName.find_first_not_of("0123456789abcdef", name.size() + 1) != std::string::npos) {
      continue;
    }
    if (isOwnDirectory(entry.path().string(), true)) privates.push_back(entry.path().string());
  }
  std::sort(privates.begin(), privates.end());
  places.insert(places.end(), privates.begin(), privates.end());
  return places;
}

void listCache(const std::string& dir, bool exactBytes, bool named) {
  Descriptor dirFd = openCache(dir);
  bool any = false;
  for (const Marked& entry : markedEntries(dir, dirFd.get())) {
    // Trees of single runs are not listed, nor marks whose tree is gone or belongs to another
    // user.
    if (!entry.kept || !isUsersDirectory(dirFd.get(), entry.tree)) continue;
    struct stat mark;
    // The mark may have vanished since the directory was read. Its modification time is what the
    // table shows as last use.
    if (fstatat(dirFd.get(), entry.mark.c_str(), &mark, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!any && named) std::printf("%s:\n", printable(dir).c_str());
    if (!any) std::printf("%-24s %14s  %-16s  %s\n", "PROGRAM", exactBytes ? "BYTES" : "SIZE", "LAST USE", "TREE");
    any = true;
    bool held = false;
    // The returned descriptor is dropped at once: the question is whether a run holds the mark,
    // and keeping the lock would get in the way of one starting.
    lockMark(dirFd.get(), entry.mark, &held);
    uint64_t size = treeSize(fs::path(dir) / entry.tree);
    std::printf("%-24s %14s  %-16s  %s%s\n", printable(programOf(entry.tree)).c_str(),
                exactBytes ? std::to_string(size).c_str() : humanSize(size).c_str(), timeText(mark.st_mtime).c_str(),
                printable(entry.tree).c_str(), held ? "  (in use)" : "");
  }
  // An empty table would not say whether this is the right directory.
  if (!any) std::printf("No kept trees in %s.\n", printable(dir).c_str());
}

void cleanCache(const std::string& dir, std::optional<unsigned> olderThanDays, bool named) {
  Descriptor dirFd = openCache(dir);
  time_t now = std::time(nullptr);
  uint64_t removed = 0;
  uint64_t bytes = 0;
  for (const Marked& entry : markedEntries(dir, dirFd.get())) {
    bool held = false;
    // Held to the end of this round, so that no run can take up the tree while it is being
    // removed. A mark that cannot be locked, because it is in use or not this user's, is left
    // alone.
    Descriptor lock = lockMark(dirFd.get(), entry.mark, &held);
    if (lock.get() < 0) continue;
    struct stat mark;
    if (fstat(lock.get(), &mark) != 0) continue;
    // The age limit spares kept trees only; what killed runs left goes at any age. With 7 days the
    // limit is 604800 seconds: a tree used 604799 seconds ago stays, one used 604800 seconds ago
    // goes.
    if (entry.kept && olderThanDays && now - mark.st_mtime < static_cast<time_t>(*olderThanDays) * 86400) continue;
    struct stat info;
    // The else branch reads the errno of this call, so nothing may come between them.
    if (fstatat(dirFd.get(), entry.tree.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      // Only a tree that its mark's record names, opened without following a
      // link, is a run's: a name alone proves nothing. A run killed before
      // it recorded its directory left it empty.
      int treeFd = -1;
      if (!markRecordsTree(lock.get(), dirFd.get(), entry.tree.c_str(), &treeFd)) {
        if (!clearAwaitedDirectory(lock.get(), dirFd.get(), entry.tree.c_str())) continue;
        std::printf("removed %s (left empty by a killed run)\n", printable(entry.tree).c_str());
        ++removed;
        unlinkat(dirFd.get(), entry.mark.c_str(), 0);
        continue;
      }
      std::string shown = (fs::path(dir) / entry.tree).string();
      // Measured before the purge, as there is nothing left to measure after it.
      uint64_t size = treeSize(shown);
      // The purge gets the directory that markRecordsTree opened and compared with the record, not
      // just its name, which could by now stand for something else.
      if (purgeOpenedTreeAt(dirFd.get(), entry.tree.c_str(), treeFd, shown.c_str()) != 0) {
        // A mount left in place has been reported by the walk.
        if (errno != EXDEV) warn("cannot remove " + printable(shown) + ": " + std::strerror(errno));
        continue;
      }
      // If the name is still there, the mark stays too, so that a later clean can find the tree
      // again.
      if (fstatat(dirFd.get(), entry.tree.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        warn("cannot remove " + printable(shown) + ": something was added to it meanwhile");
        continue;
      }
      std::printf("removed %s (%s, %llu bytes)\n", printable(entry.tree).c_str(),
                  entry.kept ? "kept tree" : "left by a killed run", static_cast<unsigned long long>(size));
      ++removed;
      bytes += size;
    } else if (errno != ENOENT || !markMayGoAlone(lock.get())) {
      continue;  // a mark of another version stays
    }
    // The mark goes last and still locked: if cleaning is cut short before this, the tree keeps
    // its mark and the next clean takes it up.
    unlinkat(dirFd.get(), entry.mark.c_str(), 0);
  }
  std::printf("%llu removed, %llu bytes%s%s\n", static_cast<unsigned long long>(removed),
              static_cast<unsigned long long>(bytes), named ? " in " : "", named ? printable(dir).c_str() : "");
}

}  // namespace vandolin
