// Finds the libraries that ELF files need the way the dynamic loader
// would on this machine, from the files alone: DT_RPATH (without
// DT_RUNPATH, also the loading objects'), the tree's own libraries (where
// LD_LIBRARY_PATH would come, standing in for the wrapper scripts that set
// it), DT_RUNPATH, the loader's cache, then the default directories.
// $ORIGIN, ${ORIGIN}, $LIB and $PLATFORM are expanded. Files of another ELF
// class or machine are passed over. Nothing is run.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "elf_dynamic.h"

namespace vandolin {

struct LoaderSearch {
  std::multimap<std::string, std::string> cache;  // name to path
  std::vector<std::string> defaultDirectories;
  std::string lib = "lib64";  // what $LIB stands for
  std::string platform = "x86_64";
  // Where a program interpreter not found at its own path is looked for
  // by its name: a cross toolchain's loader.
  std::vector<std::string> interpreterDirectories;
  // Put in front of the program interpreter's path (--sysroot).
  std::string sysroot;

  // The loader's cache and the default and multiarch directories for the
  // packing machine's targetMachine().
  static LoaderSearch ofThisMachine();
  // For machine's programs (EM_X86_64, EM_AARCH64): its multiarch
  // directories, and for aarch64 on another machine the cross toolchain's;
  // with a sysroot, its directories and cache instead of the machine's.
  static LoaderSearch forMachine(uint16_t machine, const std::string& sysroot = "");
};

struct ResolvedObject {
  std::string path;  // canonical
  std::optional<std::string> treeName;  // set when it is a file of the tree
  DynamicInfo info;
};

struct Dependency {
  size_t from = 0;  // index into Resolution::objects
  std::string name;  // as needed; a program interpreter's path for one
  size_t to = 0;
  // Where it was found, relative to the tree's top ("" for the top), for a
  // file of the tree.
  std::optional<std::string> treeDirectory;
  bool interpreter = false;
};

struct MissingLibrary {
  size_t from = 0;
  std::string name;
};

struct Resolution {
  std::vector<ResolvedObject> objects;  // the roots first, in the order given
  std::vector<Dependency> dependencies;  // each (from, name, to) once, in order found
  std::vector<MissingLibrary> missing;   // each (from, name) once
  std::vector<std::pair<size_t, std::string>> leftOut;  // outside or not found, and leaveOut said so
};

class LibraryResolver {
 public:
  // treeRoot: the application directory, absolute. treeFiles: the names of
  // the regular files and links the tree carries (what is excluded is not
  // there at run time, so is not found there).
  LibraryResolver(std::string treeRoot, std::set<std::string> treeFiles, LoaderSearch search);

  // The dependency closure of each root (a native ELF file of the tree,
  // by name), each resolved as when that root is loaded. A library found
  // outside the tree, or not found, for which leaveOut(name) is true is
  // neither taken nor followed nor missing. Throws Failure for a damaged ELF
  // file.
  Resolution resolve(const std::vector<std::string>& roots,
                     const std::function<bool(const std::string&)>& leaveOut = {});

 private:
  struct Item {
    size_t object;
    std::string directory;  // lexical, absolute: $ORIGIN
    std::optional<size_t> loader;  // index into the items
  };
  struct Found {
    size_t object;
    std::string directory;  // lexical, absolute
  };

  std::optional<Found> search(const std::vector<Item>& items, size_t item, const std::string& name);
  std::optional<Found> probe(const std::string& directory, const std::string& name);
  size_t objectFor(const std::string& canonical);
  std::vector<std::string> expand(const std::string& list, const std::string& origin) const;
  std::optional<std::string> treeDirectoryOf(const std::string& directory, const std::string& canonical) const;

  std::string root_;
  std::string canonicalRoot_;
  std::set<std::string> treeFiles_;
  std::multimap<std::string, std::string> treeByName_;  // last component to name
  LoaderSearch search_;
  Resolution result_;
  std::map<std::string, size_t> objectIndex_;        // canonical path
  std::map<std::string, std::optional<size_t>> probed_;  // lexical path
};

}  // namespace vandolin
