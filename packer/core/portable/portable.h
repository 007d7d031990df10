// pack --portable: the libraries the tree's ELF files need from outside the
// tree, the program interpreter and the C library included, are carried in
// one directory at the tree's top, every ELF file that needs them gets a
// DT_RUNPATH relative to itself ($ORIGIN/...) in the copy that is packed, and
// every executable the carried interpreter. Libraries of the tree are used
// where they are.
#pragma once

#include <string>
#include <vector>

#include "library_resolver.h"
#include "listing.h"
#include "tree_scan.h"

namespace vandolin {

inline constexpr char carriedDirectory[] = ".vandolin-lib";
// Inside it: one line per carried library, "<name>\t<needed by>\t<taken from>".
// No carried library may take its name.
inline constexpr char carriedListName[] = ".vandolin-lib/carried.txt";

struct PortableOptions {
  std::vector<std::string> excludes;  // a carried library they match is left out
  bool allowMissing = false;          // a library not found is a warning, not a failure
  // Executables of the tree get the carried loader as their interpreter,
  // written by the launcher.
  bool setInterpreter = true;
  // Directories of the tree (relative to its top) that libraries are loaded
  // from by name at run time (dlopen, ctypes.CDLL): every dynamic ELF file
  // of the tree gets them in its run path, as the one that calls dlopen
  // searches its own.
  std::vector<std::string> libraryDirs;
};

struct PortablePlan {
  std::vector<CarriedLibrary> carried;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
  size_t editedFiles = 0;  // files of the tree given a run path
};

// Adds the carried libraries (and carriedListName) to tree.entries and sets
// the run-path edits on the entries that need them. A link of the tree that
// leads out of it to an executable ELF file (a venv's bin/python3 ->
// /usr/bin/python3) becomes a copy of that file, with a note. Throws Failure, naming
// the file that needs it, when a library is not found (unless
// allowMissing), when the tree has its own carriedDirectory, and for a
// library directory that is not a directory of the tree.
PortablePlan makePortable(ScannedTree& tree, const PortableOptions& options,
                          const LoaderSearch& search = LoaderSearch::ofThisMachine());

// The lines of a carriedListName file.
std::vector<CarriedLibrary> parseCarriedList(std::string_view text);

}  // namespace vandolin
