/*
 * Works out which outside libraries a tree needs and changes its entries so that they are packed
 * with it. Links to outside executables first become file entries, then a survey picks the ELF
 * files to resolve, and the resolver's objects and dependencies decide carried names, run paths
 * and interpreters. These phases share the object's index in resolution.objects as key, so their
 * maps belong to one resolution. Edits are built as ContentSource values and moved into the
 * entries afterwards; nothing is written to the files themselves. Carried entries are appended
 * last, which keeps the survey's entry indexes right.
 */
#include "portable.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "path_names.h"
#include "mapped_file.h"
#include "content_source.h"
#include "elf_dynamic.h"
#include "failure.h"

namespace vandolin {

namespace fs = std::filesystem;

namespace {

// The slash keeps a sibling such as ".vandolin-lib2" from counting as part of the directory.
const std::string carriedPrefix = std::string(carriedDirectory) + "/";

// A file of the tree, read through what the scan opened (or from where a
// link of the tree that is carried as a file led).
Descriptor openEntry(const ScannedTree& tree, const TreeEntry& entry) {
  // An entry can have a source and still be read from the tree; only an outside path moves the
  // reading elsewhere.
  if (!entry.source || entry.source->outsidePath.empty()) return openScannedFile(tree, entry);
  Descriptor fd(open(entry.source->outsidePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) failWithErrno("cannot read " + printable(entry.source->outsidePath));
  return fd;
}

// Such a file, mapped.
MappedFile treeFileBytes(const ScannedTree& tree, const TreeEntry& entry) {
  Descriptor fd = openEntry(tree, entry);
  // entry.size is handed over as the size of the file just opened, which holds only until
  // editTreeFiles sets it to the edited size.
  return MappedFile(fd.get(), entry.size, tree.root + "/" + entry.name);
}

// By its header alone: most files of a tree are no ELF files.
bool isNativeElf(const ScannedTree& tree, const TreeEntry& entry) {
  Descriptor fd = openEntry(tree, entry);
  char header[sizeof(Elf64_Ehdr)];
  // A file shorter than the header gives a short read, and elfKind gets just the bytes that came,
  // not the unset rest of the buffer.
  ssize_t got = pread(fd.get(), header, sizeof header, 0);
  if (got < 0) failWithErrno("cannot read " + printable(tree.root + "/" + entry.name));
  return elfKind({header, static_cast<size_t>(got)}) == ElfKind::native;
}

// "a/b" seen from "a/c": "../b"; the same directory: "".
std::string relativeDirectory(const std::string& to, const std::string& from) {
  // An empty name stands for the tree's top and goes in as ".". From "usr/bin" to ".vandolin-lib"
  // the result is "../../.vandolin-lib".
  std::string relative = fs::path(to.empty() ? "." : to).lexically_relative(from.empty() ? "." : from).string();
  return relative == "." ? std::string() : relative;
}

// Gives a directory one spelling, so that directories can be compared as text: "./lib/", "lib//"
// and "lib" all become "lib". The tree's top becomes "", and so does a lone "/".
std::string normalDirectory(const std::string& path) {
  std::string text = fs::path(path).lexically_normal().string();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text == "." ? std::string() : text;
}

// Splits a run path at its colons and drops the empty entries: "a::b" gives "a" and "b".
std::vector<std::string> splitPath(const std::string& list) {
  std::vector<std::string> entries;
  size_t start = 0;
  // With an empty list, or after a trailing colon, start equals the size for one more round: end
  // is then the same, nothing is added, and start moves past the size to end the loop.
  while (start <= list.size()) {
    size_t end = std::min(list.find(':', start), list.size());
    if (end > start) entries.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// The directory, in the tree, that a "$ORIGIN/..." entry names for a file
// in ownDirectory; nullopt for other entries.
std::optional<std::string> originEntry(const std::string& entry, const std::string& ownDirectory) {
  for (std::string_view token : {"${ORIGIN}", "$ORIGIN"}) {
    if (entry.compare(0, token.size(), token) != 0) continue;
    std::string rest = entry.substr(token.size());
    // The token must be a whole path component: "$ORIGINAL/lib" leaves "AL/lib" and is no such
    // entry.
    if (!rest.empty() && rest[0] != '/') return std::nullopt;
    // For a file in "usr/bin", "$ORIGIN/../lib" becomes "usr/bin/../lib" and then "usr/lib". For a
    // file at the top the "." is needed, or "/lib" would be left and read as an absolute path.
    return normalDirectory((ownDirectory.empty() ? "." : ownDirectory) + rest);
  }
  return std::nullopt;
}

// Links that lead out of the tree to an executable ELF file become copies
// of it: otherwise the program would run the machine's file, and its
// libraries, for as long as that is there.
// Returns them by the file they lead to.
std::map<std::string, std::string> carryLinkedExecutables(ScannedTree& tree, PortablePlan& plan) {
  std::map<std::string, std::string> carried;
  for (TreeEntry& entry : tree.entries) {
    if (!entry.symlink || linkReach(entry.name, entry.target) == LinkReach::inside) continue;
    // A relative target starts at the link's own directory, so it is joined to that and not to the
    // tree's top.
    std::string path = entry.target.starts_with('/') ? entry.target
                                                     : tree.root + "/" + parentOf(entry.name) + "/" + entry.target;
    std::error_code error;
    std::string real = fs::canonical(path, error).string();
    struct stat info;
    // Broken links, links to directories and links to files without any execute bit stay links.
    if (error || stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) continue;
    try {
      MappedFile file(real);
      // The program interpreter is what marks an executable here: a link to an ordinary shared
      // library has none and stays a link. A file that cannot be read as ELF leaves its link alone
      // too.
      if (elfKind(file.bytes()) != ElfKind::native || !readDynamicInfo(file.bytes(), real).interpreter) continue;
    } catch (const Failure&) {
      continue;
    }
    std::string link = "link " + printable(tree.root + "/" + entry.name) + " -> ";
    // The scan's warning about this link no longer holds. It is found by its first words, so this
    // works only while the scan begins that warning with exactly the text in link.
    std::erase_if(tree.warnings, [&](const std::string& warning) { return warning.starts_with(link); });
    plan.notes.push_back("link " + printable(entry.name) + " -> " + printable(entry.target) +
                         " leads out of the tree; --portable carries " + printable(real) + " in its place");
    ContentSource source;
    source.outsidePath = real;
    source.originalSize = static_cast<uint64_t>(info.st_size);
    // From here on the entry passes for a regular file: the survey examines it like the others,
    // and openEntry reads it from outsidePath.
    entry.symlink = false;
    entry.target.clear();
    entry.executable = true;
    entry.size = source.originalSize;
    entry.source = std::make_shared<const ContentSource>(std::move(source));
    // When two links lead to one file both become copies, but emplace keeps the first name, and
    // that is the one makePortable gives to an object resolved at this path.
    carried.emplace(real, entry.name);
  }
  return carried;
}

// What makePortable's later phases need to know of the tree.
struct TreeSurvey {
  // The name of every entry, links included, as the resolver is given them.
  std::set<std::string> names;
  std::vector<std::string> roots;  // the ELF files whose libraries are looked for
  // From an entry's name to its position in tree.entries; inserting or removing entries before the
  // edits are applied would make it wrong.
  std::map<std::string, size_t> entryIndex;
};

// Must run after carryLinkedExecutables, so that the copies made there are taken as files whose
// libraries are looked for.
TreeSurvey surveyTree(const ScannedTree& tree, PortablePlan& plan) {
  TreeSurvey survey;
  for (size_t i = 0; i < tree.entries.size(); ++i) {
    const TreeEntry& entry = tree.entries[i];
    // The first test catches a file or link with the directory's own name, the second anything
    // inside it; either would collide with the entries added later.
    if (entry.name == carriedDirectory || entry.name.starts_with(carriedPrefix)) {
      throw Failure("the tree has its own " + printable(entry.name) + "; --portable carries libraries in " +
                    carriedDirectory);
    }
    survey.names.insert(entry.name);
    survey.entryIndex.emplace(entry.name, i);
    // A file too short for an ELF header is passed over without being opened.
    if (entry.symlink || entry.size < sizeof(Elf64_Ehdr)) continue;
    if (!isNativeElf(tree, entry)) continue;
    MappedFile file = treeFileBytes(tree, entry);
    try {
      DynamicInfo info = readDynamicInfo(file.bytes(), entry.name);
      // A file with neither, such as a plain static executable, has no libraries to look for and
      // is no root.
      if (info.dynamic || info.interpreter) survey.roots.push_back(entry.name);
    } catch (const Failure& failure) {
      // Unreadable dynamic information costs just the search for this file's libraries; the file
      // itself stays in the tree.
      plan.warnings.push_back(std::string(failure.what()) + "; the libraries it needs are not looked for");
    }
  }
  return survey;
}

// --library-dir, each a directory of the tree and none of --portable's own;
// in the order given, without repeats.
std::vector<std::string> treeLibraryDirs(const ScannedTree& tree, const std::vector<std::string>& given) {
  std::vector<std::string> libraryDirs;
  for (const std::string& place : given) {
    std::string directory = normalDirectory(place);
    // A directory counts when some entry lies below it: "lib" passes with "lib/a.so" but not with
    // "lib64/a.so" alone. Paths that climb out show it after normalising, as "lib/../../x" becomes
    // "../x". The top itself is refused, its normal form being empty.
    bool inTree = !directory.empty() && place[0] != '/' && directory != ".." && !directory.starts_with("../") &&
                  std::any_of(tree.entries.begin(), tree.entries.end(), [&](const TreeEntry& entry) {
                    return entry.name.starts_with(directory + "/");
                  });
    if (!inTree) {
      throw Failure("--library-dir " + printable(place) + ": not a directory of the tree (a path relative to " +
                    printable(tree.root) + ", holding files that are packed)");
    }
    if (directory == carriedDirectory || directory.starts_with(carriedPrefix)) {
      throw Failure("--library-dir " + printable(place) + ": " + carriedDirectory + " is --portable's own");
    }
    // Compared in normal form, so "lib" and "./lib/" count as one directory.
    if (std::find(libraryDirs.begin(), libraryDirs.end(), directory) == libraryDirs.end()) {
      libraryDirs.push_back(directory);
    }
  }
  return libraryDirs;
}

// Which outside object goes under which name in the carried directory.
struct CarriedNames {
  // From an object to the name its file is stored under; its further names are in byName alone.
  std::map<size_t, std::string> carriedName;
  // From each carried name, those that become links included, to its object.
  std::map<std::string, size_t> byName;
  // Objects that some dependency names as program interpreter, whether carried or of the tree.
  std::set<size_t> interpreters;
};

// An object as the messages name it: its name in the packed tree, or its
// path on this machine.
std::string label(const Resolution& resolution, const CarriedNames& names, size_t object) {
  const std::vector<ResolvedObject>& objects = resolution.objects;
  if (objects[object].treeName) return *objects[object].treeName;
  // nameCarried calls this while it is still filling the names, so an outside object that has none
  // yet is shown by its path.
  auto carried = names.carriedName.find(object);
  return carried != names.carriedName.end() ? carriedPrefix + carried->second : objects[object].path;
}

// Takes the dependencies in the resolver's order. The first object to claim a file name keeps it,
// and an object's first name holds the file while later names become links: one file needed as
// libfoo.so.1 and then as libfoo.so is stored under the first, with a link for the second.
CarriedNames nameCarried(const Resolution& resolution, PortablePlan& plan) {
  const std::vector<ResolvedObject>& objects = resolution.objects;
  CarriedNames names;
  for (const Dependency& dependency : resolution.dependencies) {
    // Noted before objects of the tree are skipped, because an interpreter that is in the tree is
    // left out of run paths as well.
    if (dependency.interpreter) names.interpreters.insert(dependency.to);
    if (objects[dependency.to].treeName) continue;
    // The needed name may be a path, as an interpreter's is: "/lib64/ld-linux-x86-64.so.2" is
    // carried as "ld-linux-x86-64.so.2".
    std::string name = lastComponent(dependency.name);
    // The loader finds a carried library by the name it is needed by, so
    // one cannot be renamed: a name the packer writes itself is refused.
    if (carriedPrefix + name == carriedListName) {
      throw Failure(label(resolution, names, dependency.from) + " needs a library named " + printable(name) + " (" +
                    objects[dependency.to].path + "), which --portable cannot carry: " + carriedListName +
                    " is the list of the carried libraries");
    }
    auto known = names.byName.find(name);
    if (known != names.byName.end()) {
      // The directory has room for one file of a name, so a second file wanted under it is left
      // out with a warning. The same file under the same name is a plain repeat and needs none.
      if (known->second != dependency.to) {
        plan.warnings.push_back(label(resolution, names, dependency.from) + " needs " + name + " from " +
                                objects[dependency.to].path + ", but the one carried is " +
                                objects[known->second].path);
      }
      continue;
    }
    names.byName.emplace(name, dependency.to);
    auto already = names.carriedName.find(dependency.to);
    if (already != names.carriedName.end()) {
      // The empty source is what makes addCarriedEntries add a link instead of a file.
      plan.carried.push_back({name, label(resolution, names, dependency.from), ""});  // a link to the name it has
      continue;
    }
    names.carriedName.emplace(dependency.to, name);
    plan.carried.push_back({name, label(resolution, names, dependency.from), objects[dependency.to].path});
  }
  return names;
}

// Runs after nameCarried so that the messages can use the carried names. Unless missing libraries
// are allowed, the first one throws and the others are just counted in its message.
void reportMissing(const Resolution& resolution, const CarriedNames& names, const PortableOptions& options,
                   PortablePlan& plan) {
  for (const MissingLibrary& missing : resolution.missing) {
    std::string text = label(resolution, names, missing.from) + " needs " + printable(missing.name) +
                       ", which is not found";
    if (!options.allowMissing) {
      std::string more = resolution.missing.size() > 1
                             ? " (and " + std::to_string(resolution.missing.size() - 1) + " more not found)"
                             : "";
      throw Failure(text + more + "; --allow-missing packs without it");
    }
    plan.warnings.push_back(text + "; it is not carried");
  }
}

// Where each object's libraries are in the packed tree.
std::map<size_t, std::vector<std::string>> neededDirectories(const Resolution& resolution, const CarriedNames& names,
                                                             const std::vector<std::string>& libraryDirs) {
  const std::vector<ResolvedObject>& objects = resolution.objects;
  std::map<size_t, std::vector<std::string>> needed;
  for (const Dependency& dependency : resolution.dependencies) {
    // The loader is in memory before anything is looked for.
    if (dependency.interpreter || names.interpreters.count(dependency.to)) continue;
    std::string directory;
    if (objects[dependency.to].treeName) {
      // Where the dependency has a treeDirectory, it wins over the directory that holds the
      // library's own file.
      directory = dependency.treeDirectory.value_or(parentOf(*objects[dependency.to].treeName));
    } else if (names.byName.count(lastComponent(dependency.name))) {
      directory = carriedDirectory;
    } else {
      continue;
    }
    // Directories stay in the order they are first needed, which becomes the search order of the
    // run path.
    std::vector<std::string>& directories = needed[dependency.from];
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(directory);
    }
  }

  // Whichever file of the tree calls dlopen searches its own run path: all
  // of them get the library directories, after what they need.
  if (!libraryDirs.empty()) {
    for (size_t object = 0; object < objects.size(); ++object) {
      // Carried libraries are passed over here: they get directories for what they need and not
      // those of --library-dir.
      if (!objects[object].treeName || !objects[object].info.dynamic || names.interpreters.count(object)) continue;
      // This makes an entry for an object that needs nothing else, so that it gets a run path too.
      std::vector<std::string>& directories = needed[object];
      for (const std::string& directory : libraryDirs) {
        if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
          directories.push_back(directory);
        }
      }
    }
  }
  return needed;
}

// The run path each object needs, where it needs a new one.
std::map<size_t, std::string> runpathsFor(const Resolution& resolution,
                                          const std::map<size_t, std::vector<std::string>>& needed) {
  std::map<size_t, std::string> runpaths;
  for (const auto& [object, directories] : needed) {
    const ResolvedObject& found = resolution.objects[object];
    bool inTree = found.treeName.has_value();
    // Run paths are relative to the directory the object will have in the packed tree, not to
    // where it was found.
    std::string own = inTree ? parentOf(*found.treeName) : carriedDirectory;
    // A carried library's own $ORIGIN entries name places beside it on
    // this machine, which are not carried.
    std::vector<std::string> kept;
    std::set<std::string> covered;
    if (inTree) {
      // DT_RUNPATH comes first because the loader ignores DT_RPATH when both are there. Without
      // either, the list is empty and nothing is kept.
      for (const std::string& entry : splitPath(found.info.runpath.value_or(found.info.rpath.value_or("")))) {
        if (auto directory = originEntry(entry, own)) {
          // Of the old entries, those that start at $ORIGIN go into the new run path. The
          // directory each one reaches is noted, so that it is not added a second time in another
          // spelling.
          kept.push_back(entry);
          covered.insert(*directory);
        }
      }
    }
    std::string runpath;
    for (const std::string& entry : kept) runpath += (runpath.empty() ? "" : ":") + entry;
    bool needsMore = false;
    for (const std::string& directory : directories) {
      if (covered.count(directory)) continue;
      needsMore = true;
      std::string relative = relativeDirectory(directory, own);
      // "usr/bin/app" that needs a carried library gets "$ORIGIN/../../.vandolin-lib". A carried
      // library that needs another one has it in its own directory and gets plain "$ORIGIN".
      runpath += std::string(runpath.empty() ? "" : ":") + "$ORIGIN" + (relative.empty() ? "" : "/" + relative);
    }
    // When the kept entries already reach every needed directory, no edit is asked for and the
    // file stays with the run path it has.
    if (needsMore) runpaths[object] = runpath;
  }
  return runpaths;
}

// Executables of the tree start with the carried loader.
std::map<size_t, std::string> interpreterNamesFor(const Resolution& resolution, const CarriedNames& names,
                                                  const PortableOptions& options) {
  std::map<size_t, std::string> interpreterNames;
  for (const Dependency& dependency : resolution.dependencies) {
    auto carried = names.carriedName.find(dependency.to);
    // An interpreter that is in the tree has no carried name, so executables that use it get no
    // new one.
    if (!options.setInterpreter || !dependency.interpreter || carried == names.carriedName.end()) continue;
    // A carried library can name an interpreter too, as glibc's libc.so.6 does; it keeps its own.
    if (resolution.objects[dependency.from].treeName) {
      interpreterNames[dependency.from] = carriedPrefix + carried->second;
    }
  }
  return interpreterNames;
}

// The edited contents of every object that gets a run path or a loader,
// of the tree or carried.
std::map<size_t, ContentSource> editsFor(const ScannedTree& tree, const TreeSurvey& survey,
                                         const Resolution& resolution, const CarriedNames& names,
                                         const std::map<size_t, std::string>& runpaths,
                                         const std::map<size_t, std::string>& interpreterNames) {
  // A set, because an object may need both a run path and an interpreter, and elfEdit has to make
  // the two in one pass.
  std::set<size_t> edited;
  for (const auto& [object, runpath] : runpaths) edited.insert(object);
  for (const auto& [object, interpreter] : interpreterNames) edited.insert(object);
  std::map<size_t, ContentSource> edits;
  for (size_t object : edited) {
    const ResolvedObject& found = resolution.objects[object];
    bool inTree = found.treeName.has_value();
    if (!inTree && !names.carriedName.count(object)) continue;
    // editTreeFiles looks the name up with at(), which would throw for one that is no entry, so
    // such an object must not get an edit.
    if (inTree && !survey.entryIndex.count(*found.treeName)) continue;
    std::optional<std::string> runpath;
    if (runpaths.count(object)) runpath = runpaths.at(object);
    std::optional<std::string> interpreter;
    if (interpreterNames.count(object)) interpreter = interpreterNames.at(object);
    if (inTree) {
      const TreeEntry& entry = tree.entries[survey.entryIndex.at(*found.treeName)];
      MappedFile file = treeFileBytes(tree, entry);
      edits[object] = elfEdit(file.bytes(), runpath, interpreter, *found.treeName);
      // The edit is a new source that will replace the entry's own, so the outside path of a link
      // carried as a file has to be copied over or it would be lost.
      if (entry.source) edits[object].outsidePath = entry.source->outsidePath;
    } else {
      MappedFile file(found.path);
      edits[object] = elfEdit(file.bytes(), runpath, interpreter, found.path);
      edits[object].outsidePath = found.path;
    }
  }
  return edits;
}

// The tree's own files take their edits; the carried ones' stay in edits.
void editTreeFiles(ScannedTree& tree, const TreeSurvey& survey, const Resolution& resolution,
                   std::map<size_t, ContentSource>& edits, PortablePlan& plan) {
  for (auto& [object, source] : edits) {
    if (!resolution.objects[object].treeName) continue;
    TreeEntry& entry = tree.entries[survey.entryIndex.at(*resolution.objects[object].treeName)];
    // The order counts: entry.size is still the original size here and is overwritten on the next
    // line, and source.size() must be asked before source is moved away.
    source.originalSize = entry.size;
    entry.size = source.size();
    entry.source = std::make_shared<const ContentSource>(std::move(source));
    ++plan.editedFiles;
  }
}

// The carried libraries (a link for a second name of one) and their list.
void addCarriedEntries(ScannedTree& tree, const PortablePlan& plan, const CarriedNames& names,
                       std::map<size_t, ContentSource>& edits) {
  std::string list;
  for (const CarriedLibrary& library : plan.carried) {
    TreeEntry entry;
    entry.name = carriedPrefix + library.name;
    // Written before links branch off, so that second names are listed too, with an empty last
    // field.
    list += library.name + "\t" + library.neededBy + "\t" + library.source + "\n";
    if (library.source.empty()) {
      entry.symlink = true;
      // The bare name is enough as target, since link and file share a directory. Both lookups
      // hold because nameCarried enters the name and its object before it plans a link.
      entry.target = names.carriedName.at(names.byName.at(library.name));
      tree.entries.push_back(std::move(entry));
      continue;
    }
    struct stat info;
    if (stat(library.source.c_str(), &info) != 0) failWithErrno("cannot read " + printable(library.source));
    size_t object = names.byName.at(library.name);
    ContentSource source;
    auto edited = edits.find(object);
    if (edited != edits.end()) source = std::move(edited->second);
    // Set with or without an edit: a library that needs none is described by its path and original
    // size alone, so both must be there before size() is asked.
    source.outsidePath = library.source;
    source.originalSize = static_cast<uint64_t>(info.st_size);
    entry.executable = (info.st_mode & 0111) != 0;
    entry.size = source.size();
    entry.source = std::make_shared<const ContentSource>(std::move(source));
    tree.entries.push_back(std::move(entry));
  }
  TreeEntry listEntry;
  listEntry.name = carriedListName;
  ContentSource listSource;
  // The list is no file on this machine, so its source holds the whole text as its tail.
  listSource.inMemory = true;
  listSource.tail = list;
  listEntry.size = listSource.size();
  listEntry.source = std::make_shared<const ContentSource>(std::move(listSource));
  tree.entries.push_back(std::move(listEntry));
}

}  // namespace

PortablePlan makePortable(ScannedTree& tree, const PortableOptions& options, const LoaderSearch& search) {
  PortablePlan plan;
  std::map<std::string, std::string> linkedExecutables = carryLinkedExecutables(tree, plan);
  TreeSurvey survey = surveyTree(tree, plan);
  std::vector<std::string> libraryDirs = treeLibraryDirs(tree, options.libraryDirs);

  LibraryResolver resolver(fs::absolute(tree.root).string(), survey.names, search);
  Resolution resolution = resolver.resolve(survey.roots, [&](const std::string& name) {
    // Excludes are matched against the name in the packed tree: libfoo.so.1 is tested as
    // ".vandolin-lib/libfoo.so.1".
    return isExcluded(options.excludes, carriedPrefix + name, false);
  });
  // A link carried as a file is resolved where it leads; it is the tree's.
  for (ResolvedObject& object : resolution.objects) {
    // This has to come before nameCarried, which would otherwise take the file for an outside
    // object and carry it a second time.
    auto linked = linkedExecutables.find(object.path);
    if (!object.treeName && linked != linkedExecutables.end()) object.treeName = linked->second;
  }

  CarriedNames names = nameCarried(resolution, plan);
  reportMissing(resolution, names, options, plan);
  std::map<size_t, std::string> runpaths =
      runpathsFor(resolution, neededDirectories(resolution, names, libraryDirs));
  // The files are read here while their entries still have the original sizes; editTreeFiles may
  // change them only after that.
  std::map<size_t, ContentSource> edits =
      editsFor(tree, survey, resolution, names, runpaths, interpreterNamesFor(resolution, names, options));
  editTreeFiles(tree, survey, resolution, edits, plan);
  // Without carried libraries there is neither a directory nor a list, though files of the tree
  // may have been given run paths to libraries inside it.
  if (plan.carried.empty()) return plan;
  addCarriedEntries(tree, plan, names, edits);
  return plan;
}

// Reads the lines addCarriedEntries writes. "libfoo.so\tbin/app\t" gives an empty source, which
// marks a link to a name already carried.
std::vector<CarriedLibrary> parseCarriedList(std::string_view text) {
  std::vector<CarriedLibrary> carried;
  size_t start = 0;
  while (start < text.size()) {
    // The last line counts even without a newline.
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    size_t first = line.find('\t');
    size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    // A line with fewer than two tabs, an empty one included, is skipped. Further tabs stay in the
    // last field.
    if (second == std::string_view::npos) continue;
    carried.push_back({std::string(line.substr(0, first)), std::string(line.substr(first + 1, second - first - 1)),
                       std::string(line.substr(second + 1))});
  }
  return carried;
}

}  // namespace vandolin
