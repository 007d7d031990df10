// The stub as both the launcher and the packer see it. The stub is the
// finished launcher executable; its section ".vandolin" lies right after the
// program header table and holds room for more program headers, then the
// descriptor, which the packer fills in for each program. Plain data without
// pointers, so it needs no relocation and the packer writes it as bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace stubformat {

inline constexpr char sectionName[] = ".vandolin";

inline constexpr char descriptorMagic[8] = {'V', 'D', 'L', 'S', 'T', 'U', 'B', '1'};

// The extraction spec's room, terminator included.
inline constexpr size_t specCapacity = 4096;

// Descriptor flags: the program keeps its extracted tree between runs, and
// checks each file's contents too, not only types, sizes and link targets.
inline constexpr uint32_t keepTree = 0x1;
inline constexpr uint32_t verifyContents = 0x2;
// Descriptor flags: which rooms for the run's directory the tree's files
// hold, the union of its table of rooms (RoomRecord), so that the launcher
// can choose a directory the kernel reads back as written before it
// unpacks. roomsCounted: the packer says so; nothing depends on it.
inline constexpr uint32_t interpreterRooms = 0x4;
inline constexpr uint32_t scriptRooms = 0x8;
inline constexpr uint32_t roomsCounted = 0x10;

// A room is filled only in the files the program's table names, never on
// the strength of the attached data alone, whose records keep their own
// meaning. The table: RoomRecord after RoomRecord, in ascending entry
// order, each entry at most once; reached from the descriptor.
//   interpreterRooms: a 64-bit ELF file whose PT_INTERP holds a name
//     relative to the extraction directory, in room enough for more: once
//     the contents are written, the launcher writes "<extraction
//     directory>/<that name>" there, so that the kernel starts the file
//     with the loader carried in the tree.
//   scriptRooms: a script whose first line is "#!<name>[ <arguments>]",
//     padded with spaces to its newline, with name relative to the
//     extraction directory: the launcher rewrites the line as
//     "#!<extraction directory>/<name>[ <arguments>]", padded the same way.
struct RoomRecord {
  uint64_t entry;  // counted from 0 in the entry stream
  uint32_t rooms;  // interpreterRooms, scriptRooms
  uint32_t reserved;
};
static_assert(sizeof(RoomRecord) == 16);
inline constexpr uint64_t roomTableAlignment = 8;

// The kept tree's name, "<program>-<16 hex digits>", terminator included.
inline constexpr size_t treeNameCapacity = 128;

// A kept tree <name> is marked by .<name><keptMarkSuffix> beside it: a run
// holds a shared lock on it, a sweep takes it exclusively; its record holds
// the days the tree may stay unused (0: forever), its mtime the last use.
inline constexpr char keptMarkSuffix[] = ".vandolin.kept";
// The per-run mark of a directory <name>: .<name><runMarkSuffix>.
inline constexpr char runMarkSuffix[] = ".vandolin";

// The default place's fallback below the temporary directory is
// <fallbackPlaceName>-<uid>; where another user took that name first, a
// private place beside it has the name followed by '.' and 16 hex digits.
inline constexpr char fallbackPlaceName[] = "vandolin";
inline constexpr size_t privatePlaceSuffixLength = 17;

// What a mark holds from the moment it has its name: the directory it
// stands for, by device and inode once it exists, or, in a run's mark made
// before its directory, that the directory is about to be made. Only a mark
// whose record names the directory beside it lets anyone remove that
// directory; a mark that awaits one proves no more than an empty directory,
// which goes with rmdir. A name alone can be planted, a record written by
// the user's own run cannot.
inline constexpr char markTag[8] = {'V', 'D', 'L', 'M', 'A', 'R', 'K', '1'};
// MarkRecord::state: the directory is about to be made (device and inode
// 0, which no directory has; versions that knew no state read such a record
// as naming nothing).
inline constexpr uint32_t markAwaitsDirectory = 1;
struct MarkRecord {
  char tag[8];
  uint64_t device;
  uint64_t inode;
  uint32_t keepDays;  // kept trees only
  uint32_t state;     // 0: the directory named exists, or markAwaitsDirectory
};
static_assert(sizeof(MarkRecord) == 32);
// The days a kept tree may stay unused when packing does not say, and when
// its mark does not tell.
inline constexpr uint32_t defaultKeepDays = 7;

// Variables the launcher sets for the program (pack --env): "NAME=VALUE"
// records, each ended by a zero byte, then an empty one; "{APPDIR}" in a
// value stands for the run's directory. Terminators included.
inline constexpr size_t environmentCapacity = 4096;
inline constexpr char appDirKey[] = "{APPDIR}";

// The variables the launcher itself sets or removes for the program: pack
// --env may set none of them.
inline constexpr const char* launcherVariables[] = {
    "VANDOLIN_APPDIR",          "VANDOLIN_DEBUG",          "VANDOLIN_THREADS",
    "TAVRIN_ONEFILE_PARENT",    "TAVRIN_ONEFILE_START",    "TAVRIN_ONEFILE_TIME_US",
    "TAVRIN_ONEFILE_RANDOM",    "TAVRIN_ONEFILE_DIRECTORY", "TAVRIN_ORIGINAL_ARGV0"};

struct Descriptor {
  char magic[8];
  // From the descriptor's own address to the attached data in the loaded
  // image; zero in dataLength means a stub not yet filled in.
  int64_t dataOffset;
  uint64_t dataLength;
  char extractionSpec[specCapacity];
  // Appended later; zero in a program that keeps no tree.
  uint32_t flags;
  // Days a kept tree may stay unused before a sweep removes it; 0: forever.
  uint32_t keepDays;
  // From the descriptor's own address to the manifest (manifest_format.h).
  int64_t manifestOffset;
  uint64_t manifestLength;
  char treeName[treeNameCapacity];
  // XXH64 (seed 0) of the manifest's bytes: a start that trusts the
  // manifest instead of decoding checks it first.
  uint64_t manifestHash;
  // From the descriptor's own address to the table of rooms, and its
  // records; zero in a program none of whose files holds a room.
  int64_t roomsOffset;
  uint64_t roomCount;
  // Appended later; all zero (no variable) in a program made before.
  char environment[environmentCapacity];
};

// Program headers the packer may add to the table, each 56 bytes (Elf64_Phdr).
inline constexpr size_t programHeaderRoom = 2;
inline constexpr size_t programHeaderSize = 56;

struct StubSection {
  unsigned char headerRoom[programHeaderRoom * programHeaderSize];
  Descriptor descriptor;
};

static_assert(offsetof(StubSection, descriptor) % 8 == 0);

// Where the attached data starts in the image, relative to its segment.
inline constexpr uint64_t dataAlignment = 16;

}  // namespace stubformat
