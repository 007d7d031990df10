/*
 * Works out, for each root, which files the dynamic loader would map, by walking the needed names
 * breadth first. resolve() looks each name up among the libraries the root has already loaded,
 * then asks search(), which lists candidate places in order and tries them with probe(); probe()
 * accepts native ELF files and has objectFor() read them. Objects and probed paths are members
 * shared by all roots of one call, while loaded names start anew for each root. resolve() clears
 * the members first, so a resolver can be used again, but not by two threads at once.
 */
#include "library_resolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "path_names.h"
#include "mapped_file.h"
#include "descriptor.h"
#include "failure.h"
#include "loader_cache.h"
#include "machine.h"

namespace vandolin {

namespace fs = std::filesystem;

namespace {

// Compares text only, so both paths must be in the same form, lexical or canonical. The '/' test
// keeps /opt/app2 from counting as below /opt/app.
bool isBelow(const std::string& path, const std::string& top) {
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

// Needs isBelow(path, top) to hold. /opt/app/lib/a.so under /opt/app gives lib/a.so.
std::string relativeTo(const std::string& path, const std::string& top) {
  return path.size() == top.size() ? std::string() : path.substr(top.size() + 1);
}

// Works on the text alone and follows no links. lexically_normal() keeps a trailing slash, which
// would make one directory look like two, so it is cut, except from "/".
std::string normal(const std::string& path) {
  std::string text = fs::path(path).lexically_normal().string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Goes on behind the inserted value, so a value that contains the token is not expanded again and
// the loop ends.
void replaceAll(std::string& text, const std::string& token, const std::string& value) {
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
}

// The first bytes of a file, enough for its ELF header.
std::string headOf(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging should the path have become a FIFO since it was
  // checked.
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return {};
  std::string head(64, '\0');
  ssize_t got = pread(fd.get(), head.data(), head.size(), 0);
  head.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return head;
}

}  // namespace

LoaderSearch LoaderSearch::ofThisMachine() { return forMachine(targetMachine()); }

LoaderSearch LoaderSearch::forMachine(uint16_t machine, const std::string& sysroot) {
  LoaderSearch search;
  // With "/" turned into an empty root, root + "/etc/..." has no doubled slash, and root.empty()
  // below means the machine's own system.
  std::string root = sysroot == "/" ? std::string() : normal(sysroot);
  search.sysroot = root;
  std::string cachePath = root + "/etc/ld.so.cache";
  struct stat info;
  if (stat(cachePath.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    MappedFile cache(cachePath);
    // Entries of other machines are passed over when probed.
    search.cache = parseLoaderCache(cache.bytes());
    if (!root.empty()) {
      // The cache holds paths as seen inside the sysroot: under /opt/root, /usr/lib/libz.so.1
      // becomes /opt/root/usr/lib/libz.so.1.
      for (auto& [name, path] : search.cache) path = root + path;
    }
  }
  std::string triplet = machineName(machine) + "-linux-gnu";
  search.platform = machineName(machine);
  for (const std::string& directory :
       {"/lib/" + triplet, "/usr/lib/" + triplet, std::string("/lib64"), std::string("/usr/lib64"),
        std::string("/lib"), std::string("/usr/lib")}) {
    search.defaultDirectories.push_back(root + directory);
  }
  // The cross toolchain's C library (libc6-arm64-cross) where no multiarch
  // one is installed.
  if (root.empty() && machine != packingMachine()) {
    search.defaultDirectories.push_back("/usr/" + triplet + "/lib");
    search.interpreterDirectories.push_back("/usr/" + triplet + "/lib");
  }
  // A multiarch system's loader says lib/<triplet> for $LIB.
  std::error_code error;
  // The error_code form gives false for a directory that cannot be examined, where the other would
  // throw; lib then stays lib64.
  if (fs::is_directory(root + "/lib/" + triplet, error)) search.lib = "lib/" + triplet;
  return search;
}

// Keeps the top in two spellings: root_ is compared with paths as the search spells them,
// canonicalRoot_ with the link-free paths of objects. Where /opt/app links to /srv/app, the first
// begin with /opt/app and the second with /srv/app.
LibraryResolver::LibraryResolver(std::string treeRoot, std::set<std::string> treeFiles, LoaderSearch search)
    : root_(normal(treeRoot)), treeFiles_(std::move(treeFiles)), search_(std::move(search)) {
  std::error_code error;
  canonicalRoot_ = fs::canonical(root_, error).string();
  if (error) throw Failure("cannot resolve " + printable(root_) + ": " + error.message());
  for (const std::string& name : treeFiles_) treeByName_.emplace(lastComponent(name), name);
}

// Gives each canonical path one index, so several links to one file share an object. Adding an
// object can move the others: no reference into result_.objects may be held across a call.
size_t LibraryResolver::objectFor(const std::string& canonical) {
  auto known = objectIndex_.find(canonical);
  if (known != objectIndex_.end()) return known->second;
  ResolvedObject object;
  object.path = canonical;
  if (isBelow(canonical, canonicalRoot_)) object.treeName = relativeTo(canonical, canonicalRoot_);
  MappedFile file(canonical);
  object.info = readDynamicInfo(file.bytes(), object.treeName.value_or(canonical));
  result_.objects.push_back(std::move(object));
  objectIndex_.emplace(canonical, result_.objects.size() - 1);
  return result_.objects.size() - 1;
}

// Remembers the answer for each lexical path, failures included. The object is identified by its
// canonical path, but the directory handed back stays the one searched, because it becomes the
// object's $ORIGIN: a link in lib to a file in real gives lib.
std::optional<LibraryResolver::Found> LibraryResolver::probe(const std::string& directory, const std::string& name) {
  std::string dir = normal(directory);
  std::string path = normal(dir + "/" + name);
  auto known = probed_.find(path);
  if (known == probed_.end()) {
    std::optional<size_t> object;
    struct stat info;
    bool inTree = isBelow(path, root_);
    bool carried = !inTree || treeFiles_.count(relativeTo(path, root_)) > 0;
    if (carried && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && elfKind(headOf(path)) == ElfKind::native) {
      std::error_code error;
      std::string canonical = fs::canonical(path, error).string();
      if (!error) object = objectFor(canonical);
    }
    known = probed_.emplace(path, object).first;
  }
  if (!known->second) return std::nullopt;
  return Found{*known->second, dir};
}

std::vector<std::string> LibraryResolver::expand(const std::string& list, const std::string& origin) const {
  std::vector<std::string> directories;
  size_t start = 0;
  // The <= lets an empty entry at the end pass through; start then becomes size + 1 and ends the
  // loop.
  while (start <= list.size()) {
    size_t end = std::min(list.find(':', start), list.size());
    std::string entry = list.substr(start, end - start);
    start = end + 1;
    // Tokens are replaced before the test for a leading '/', so an entry that begins with $ORIGIN
    // counts as absolute. With origin /opt/app/bin, "$ORIGIN/../lib:lib" gives /opt/app/bin/../lib
    // alone; probe() normalizes it.
    for (const auto& [token, value] : {std::pair<std::string, std::string>{"${ORIGIN}", origin},
                                       {"$ORIGIN", origin},
                                       {"${LIB}", search_.lib},
                                       {"$LIB", search_.lib},
                                       {"${PLATFORM}", search_.platform},
                                       {"$PLATFORM", search_.platform}}) {
      replaceAll(entry, token, value);
    }
    // Relative entries are taken from the working directory at run time:
    // nothing the packer can know.
    if (!entry.empty() && entry[0] == '/') directories.push_back(entry);
  }
  return directories;
}

std::optional<LibraryResolver::Found> LibraryResolver::search(const std::vector<Item>& items, size_t item,
                                                              const std::string& name) {
  if (name.find('/') != std::string::npos) {
    // Such a path depends on the working directory at run time, so it counts as not found.
    if (name[0] != '/') return std::nullopt;
    return probe(parentOf(name), lastComponent(name));
  }
  // All places first: probing reads new objects, which moves the ones held.
  std::vector<std::pair<std::string, std::string>> places;
  auto addAll = [&](const std::vector<std::string>& directories) {
    for (const std::string& directory : directories) places.emplace_back(directory, name);
  };
  const Item& self = items[item];
  const DynamicInfo& info = result_.objects[self.object].info;
  // A DT_RUNPATH in the needing object switches off its own DT_RPATH and the inherited ones.
  // Otherwise the walk goes up the loaders to the root; a loader with a DT_RUNPATH adds nothing
  // but does not stop it. Each list is expanded with its own object's directory.
  if (!info.runpath) {
    for (std::optional<size_t> at = item; at; at = items[*at].loader) {
      const DynamicInfo& loader = result_.objects[items[*at].object].info;
      if (!loader.runpath && loader.rpath) addAll(expand(*loader.rpath, items[*at].directory));
    }
  }
  // Tree files that share a name are tried in the sorted order of their tree names.
  auto [first, last] = treeByName_.equal_range(name);
  for (auto it = first; it != last; ++it) places.emplace_back(root_ + "/" + parentOf(it->second), name);
  if (info.runpath) addAll(expand(*info.runpath, self.directory));
  auto [cacheFirst, cacheLast] = search_.cache.equal_range(name);
  // The path's own last component is probed, as it may differ from the name the cache lists it
  // under.
  for (auto it = cacheFirst; it != cacheLast; ++it) places.emplace_back(parentOf(it->second), lastComponent(it->second));
  addAll(search_.defaultDirectories);
  for (const auto& [directory, file] : places) {
    if (auto found = probe(directory, file)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> LibraryResolver::treeDirectoryOf(const std::string& directory,
                                                           const std::string& canonical) const {
  if (!isBelow(canonical, canonicalRoot_)) return std::nullopt;
  if (isBelow(directory, root_)) return relativeTo(directory, root_);
  // A directory outside the tree led here through a link, and means nothing relative to the top,
  // so the file's real directory is given.
  return relativeTo(parentOf(canonical), canonicalRoot_);
}

Resolution LibraryResolver::resolve(const std::vector<std::string>& roots,
                                    const std::function<bool(const std::string&)>& leaveOut) {
  result_ = {};
  objectIndex_.clear();
  probed_.clear();
  std::vector<size_t> rootObjects;
  // All roots become objects before any library and so get the lowest indexes. Two names of one
  // file share an index, so rootObjects[r] need not equal r.
  for (const std::string& name : roots) {
    std::error_code error;
    std::string canonical = fs::canonical(root_ + "/" + name, error).string();
    if (error) throw Failure("cannot resolve " + printable(name) + ": " + error.message());
    rootObjects.push_back(objectFor(canonical));
  }
  // Both sets span all roots, so what a second root meets again is not listed twice. The found
  // object is part of the key because one name can resolve to different files under different
  // roots.
  std::set<std::tuple<size_t, std::string, size_t>> seen;
  std::set<std::pair<size_t, std::string>> missing;
  auto record = [&](size_t from, const std::string& name, const Found& found, bool interpreter) {
    if (!seen.emplace(from, name, found.object).second) return;
    result_.dependencies.push_back(
        {from, name, found.object, treeDirectoryOf(found.directory, result_.objects[found.object].path), interpreter});
  };
  for (size_t r = 0; r < roots.size(); ++r) {
    std::vector<Item> items{{rootObjects[r], normal(root_ + "/" + parentOf(roots[r])), std::nullopt}};
    // Names already loaded for this root, DT_SONAMEs included. A later object needing one gets the
    // same file, whatever its own run path says; emplace() keeps the first file for a name.
    std::map<std::string, Found> loaded;
    std::set<size_t> visited{rootObjects[r]};
    auto load = [&](const std::string& name, const Found& found) {
      loaded.emplace(name, found);
      if (const auto& soname = result_.objects[found.object].info.soname) loaded.emplace(*soname, found);
    };
    // A copy, because probing for the interpreter can grow result_.objects and would leave a
    // reference dangling.
    const DynamicInfo rootInfo = result_.objects[rootObjects[r]].info;
    if (rootInfo.soname) load(*rootInfo.soname, Found{rootObjects[r], items[0].directory});
    if (rootInfo.interpreter) {
      const std::string& path = *rootInfo.interpreter;
      std::optional<Found> found;
      if (!path.empty() && path[0] == '/') {
        found = probe(search_.sysroot + parentOf(path), lastComponent(path));
        for (size_t d = 0; !found && d < search_.interpreterDirectories.size(); ++d) {
          found = probe(search_.interpreterDirectories[d], lastComponent(path));
        }
      }
      if (found) {
        record(rootObjects[r], path, *found, true);
        // Makes a later need for the loader by name resolve to this file without a search. It is
        // not added to items here, so its own needs are followed only once an object needs it.
        load(lastComponent(path), *found);
      } else if (missing.emplace(rootObjects[r], path).second) {
        result_.missing.push_back({rootObjects[r], path});
      }
    }
    // items grows during the walk, hence the index. If the root needs a and b, and a needs c, the
    // order is root, a, b, c.
    for (size_t i = 0; i < items.size(); ++i) {
      size_t from = items[i].object;
      // Copied because search() can grow result_.objects within the loop.
      const std::vector<std::string> needed = result_.objects[from].info.needed;
      for (const std::string& name : needed) {
        auto already = loaded.find(name);
        std::optional<Found> found;
        if (already != loaded.end()) {
          found = already->second;
        } else {
          found = search(items, i, name);
        }
        if (!found) {
          // Left out on purpose: expected from the machine it runs on.
          bool wanted = !leaveOut || !leaveOut(name);
          if (missing.emplace(from, name).second) {
            if (wanted) {
              result_.missing.push_back({from, name});
            } else {
              result_.leftOut.emplace_back(from, name);
            }
          }
          continue;
        }
        // Applies to libraries outside the tree only; a tree file is kept whatever leaveOut says.
        // Skipping the lines below keeps the library's own needs from being followed on its
        // account.
        if (!result_.objects[found->object].treeName && leaveOut && leaveOut(name)) {
          if (missing.emplace(from, name).second) result_.leftOut.emplace_back(from, name);
          continue;
        }
        record(from, name, *found, false);
        if (already == loaded.end()) load(name, *found);
        // One item per object, even when it is found under several names, which also ends cycles.
        // The directory of the first find stays its $ORIGIN.
        if (visited.insert(found->object).second) items.push_back({found->object, found->directory, i});
      }
    }
  }
  return result_;
}

}  // namespace vandolin
