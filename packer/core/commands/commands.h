// The packer's commands, as the command line hands them over.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "attached_format.h"
#include "stub_format.h"
#include "container_writer.h"

namespace vandolin {

// Chosen by measurement; see the help text of pack and the README.
inline constexpr int defaultLevel = 19;
inline constexpr int defaultWindowLog = 21;
using attachedformat::maxWindowLog;
// How long a kept tree may stay unused before a sweep removes it.
using stubformat::defaultKeepDays;

struct PackOptions {
  std::string appDir;
  std::string output;
  std::optional<std::string> mainName;
  std::vector<std::string> excludes;
  std::optional<std::string> excludeFrom;  // a file of patterns, one a line
  std::string extractionSpec;
  CompressionSettings compression{defaultLevel, defaultWindowLog};
  bool quiet = false;
  bool dryRun = false;  // show what would be packed, write nothing
  bool strict = false;  // a warning fails the command before anything is written
  bool portable = false;      // carry the libraries the tree needs (portable.h)
  bool allowMissing = false;  // with portable: a library not found is a warning
  std::vector<std::string> libraryDirs;  // with portable: run-path entries for dlopen by name
  // stubformat::keepTree (and verifyContents): the program keeps its
  // extracted tree between runs.
  uint32_t treeFlags = 0;
  uint32_t keepDays = defaultKeepDays;
  // NAME=VALUE each, set by the launcher for the program, {APPDIR} the run's
  // directory.
  std::vector<std::string> environment;
  // --arch: the machine of a tree whose main program is a script (an ELF
  // main program's own decides otherwise); the packing machine's when unset.
  std::optional<uint16_t> machine;
  // --sysroot: where --portable finds the loader and libraries instead of /.
  std::string sysroot;
};

struct ListOptions {
  std::string file;
  bool json = false;
  bool exactBytes = false;
};

struct LinkOptions {
  std::string container;
  std::string output;
  std::string extractionSpec;
  // Entries (counted from 0) whose files hold a room for the run's
  // directory: the PT_INTERP's, the #! line's.
  std::vector<uint64_t> interpreterRooms;
  std::vector<uint64_t> scriptRooms;
  std::optional<uint16_t> machine;  // --arch; the packing machine's when unset
};

// Each throws Failure; the caller prints it.
void pack(const PackOptions& options);
void link(const LinkOptions& options);
void list(const ListOptions& options);
void extract(const std::string& file, const std::string& dir, bool quiet);

// Patterns from the text of an --exclude-from file: one a line, blank lines
// and lines whose first non-blank character is '#' left out, blanks and a
// \r around a pattern dropped.
std::vector<std::string> excludePatterns(const std::string& text);

}  // namespace vandolin
