// Turns the tree below an application directory into the ordered list of
// entries that the container carries: the main program first, then every
// other regular file and symbolic link, directory by directory (depth first,
// each directory's files before its subdirectories, both in byte-wise order
// of their names).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attached_format.h"
#include "descriptor.h"

namespace vandolin {

struct ContentSource;

// The longest name or link target the launcher reads.
inline constexpr size_t maxNameLength = attachedformat::maxEntryTextLength;
// Names longer than this get a warning: they are within one maximal path
// component (255 bytes) of the hard limit, and with the extraction directory
// in front they use most of the launcher's path buffer.
inline constexpr size_t longNameWarningLength = maxNameLength - 255;

struct TreeEntry {
  std::string name;  // relative to the application directory, '/' separated
  bool symlink = false;
  bool executable = false;  // any execute bit set (regular files)
  uint64_t size = 0;        // regular files
  std::string target;       // symbolic links, never followed
  // Regular files: the file the scan saw, so that the one read later can be
  // checked against it.
  uint64_t device = 0;
  uint64_t inode = 0;
  // Contents the packer changed or brings from outside the tree (pack
  // --portable); size is then theirs.
  std::shared_ptr<const ContentSource> source = nullptr;
};

struct ScannedTree {
  std::string root;  // the application directory as given
  Descriptor rootFd;  // what the scan walked; files are read below it, not by path
  std::vector<TreeEntry> entries;  // main program first
  std::vector<std::string> warnings;
  bool outputInside = false;  // ScanOptions::output's directory was walked
};

// The packer's own output (and its temporary file): never packed, or each
// pack into APPDIR would carry the one before. Known by the identity of its
// directory, whatever path names it.
struct OutputPlace {
  uint64_t device = 0;
  uint64_t inode = 0;
  std::vector<std::string> names;  // in that directory
};

struct ScanOptions {
  std::optional<std::string> mainName;  // relative to the application directory
  std::vector<std::string> excludes;    // glob patterns, see isExcluded
  std::function<void(uint64_t entriesSoFar)> onEntry;  // called for every entry found
  std::optional<OutputPlace> output;
};

// Walks appDir with lstat semantics (appDir itself may be a link). Without
// a main name the one executable regular file at the top level is the main
// program. Throws Failure for anything that cannot be carried, and when the
// main program is excluded.
ScannedTree scanTree(const std::string& appDir, const ScanOptions& options);

// Opens a regular file of the tree for reading, going down from tree.rootFd
// one component at a time without following links: another user who may
// write into the tree cannot swap a directory on the way for a link between
// the scan and the read. Throws Failure unless it is still the file the
// scan saw (device, inode, type and size).
Descriptor openScannedFile(const ScannedTree& tree, const TreeEntry& entry);

// Whether the entry or directory at relative path name is excluded, its
// parent directories aside: a pattern without '/' is matched (fnmatch)
// against the last component, one with '/' against the whole path from the
// top (a leading '/' left out, '*' not crossing '/'). A trailing '/' makes a
// pattern match directories only.
bool isExcluded(const std::vector<std::string>& patterns, const std::string& name, bool directory);

// Whether a link will miss its target once unpacked, because the target is
// absolute or, taken from the link's own directory, climbs above the top.
// Lexical: links on the way are not followed.
enum class LinkReach { inside, absolute, outside };
LinkReach linkReach(const std::string& name, const std::string& target);

// Bytes the entry takes in the entry stream.
uint64_t recordSize(const TreeEntry& entry);

// Size of the entry stream the entries make, end marker included.
uint64_t entryStreamSize(const std::vector<TreeEntry>& entries);

}  // namespace vandolin
