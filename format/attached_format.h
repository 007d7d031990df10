// The attached data as both the launcher and the packer see it: the facts of
// the layout and the rules both sides must apply alike. Constants and
// constexpr functions only, so that the libc-only launcher can use it.
//
// Layout: "ZQV", the frames, then an 8-byte little-endian trailer holding
// the number of bytes before it. The frames are either one zstd frame whose
// content is the entry stream, or the frame index (a skippable zstd frame,
// below) followed by independent zstd frames whose contents, one after the
// other, are the entry stream: a plain sequential decoder reads both alike.
// Entry stream: records, then a single zero byte (an empty name).
//   regular file: name, 0, flags, size (8 bytes little-endian), contents
//   symbolic link: name, 0, flags (with entrySymlink), target, 0
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace attachedformat {

inline constexpr char magic[3] = {'Z', 'Q', 'V'};
inline constexpr size_t headerSize = sizeof magic;
inline constexpr size_t trailerSize = 8;

inline constexpr unsigned char entryExecutable = 0x01;
inline constexpr unsigned char entrySymlink = 0x02;
// Flag bits beyond these two are ignored. Which files hold a room for the
// run's directory (a PT_INTERP or a "#!" line naming a file of the tree) is
// not told here but in the program's table of rooms (stub_format.h), so
// that any attached data is written as its records say.
// The kernel reads scriptLineLimit bytes of a "#!" line at most.
inline constexpr size_t scriptLineLimit = 256;

// The kernel ends a "#!" line's interpreter at a space or a tab and the line
// at a newline: a path written into such a line must hold none of them, or
// it names another file. What the byte is called in messages; nullptr for
// one that cuts nothing.
constexpr const char* scriptLineCut(char c) {
  return c == ' ' ? "space" : c == '\t' ? "tab" : c == '\n' ? "newline" : nullptr;
}

// Whether the name in a room, of length bytes, stays below the tree's top:
// relative, with no empty, "." or ".." component. Nothing outside the run's
// directory may be started through a room.
constexpr bool roomNameStaysInside(const char* name, size_t length) {
  if (length == 0 || name[0] == '/') return false;
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && name[i] != '/') continue;
    size_t part = i - start;
    if (part == 0 || (part == 1 && name[start] == '.') ||
        (part == 2 && name[start] == '.' && name[start + 1] == '.')) {
      return false;
    }
    start = i + 1;
  }
  return true;
}

// The frame index: a skippable frame (magic, 4-byte little-endian length of
// what follows) holding, all little-endian:
//   indexTag, frame count (4 bytes), 4 zero bytes, the entry stream's size
//   (8 bytes, end marker included), then a FrameRecord for each frame in
//   stream order, then for each frame that begins inside a file's contents,
//   in frame order, that file's name and a zero byte.
// Frames are cut at record boundaries, or inside a file's contents at a
// multiple of frameCutAlignment from the contents' start; never inside a
// name, flags, size, link target or the end marker.
inline constexpr uint32_t indexFrameMagic = 0x184D2A5E;
inline constexpr size_t skippableHeaderSize = 8;
inline constexpr char indexTag[8] = {'V', 'D', 'L', 'F', 'R', 'M', 'S', '1'};
inline constexpr size_t indexHeadSize = 8 + 4 + 4 + 8;
struct FrameRecord {
  uint64_t offset;          // of the frame, from the first header byte
  uint64_t compressedSize;
  uint64_t decodedOffset;   // where its content begins in the entry stream
  uint64_t decodedSize;
  // Where in its content the first record begins; decodedSize when none does.
  uint64_t firstRecord;
  // The entry (counted from 0) its first byte belongs to: the record that
  // begins there, or the file whose contents it continues.
  uint64_t leadEntry;
  // When it continues a file (firstRecord > 0): where in the file's
  // contents its first byte lies.
  uint64_t leadContentOffset;
};
inline constexpr size_t frameRecordSize = 7 * 8;
static_assert(sizeof(FrameRecord) == frameRecordSize);
inline constexpr uint64_t frameCutAlignment = 131072;

// A name or a link target is read into a buffer of this size, terminator
// included.
inline constexpr size_t entryTextCapacity = 1024;
inline constexpr size_t maxEntryTextLength = entryTextCapacity - 1;

// The launcher's path buffers (the extraction directory, entry paths),
// terminator included.
inline constexpr size_t pathCapacity = 4096;

// The decoder's default window limit: a frame needing more is refused.
inline constexpr int maxWindowLog = 27;

// Bytes a record takes in the entry stream: a file's name, zero byte, flags,
// size and contents; a link's name, zero byte, flags, target and zero byte.
constexpr uint64_t fileRecordSize(uint64_t nameLength, uint64_t contentSize) {
  return nameLength + 1 + 1 + 8 + contentSize;
}
constexpr uint64_t linkRecordSize(uint64_t nameLength, uint64_t targetLength) {
  return nameLength + 1 + 1 + targetLength + 1;
}
inline constexpr uint64_t endMarkerSize = 1;

// Every number in the index and the entry stream: size bytes, little-endian.
constexpr uint64_t readLittleEndian(const unsigned char* bytes, int size) {
  uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The mode an executable entry gets: owner-execute always; group and others
// execute where they may read, as chmod +x gives it under the same umask.
constexpr mode_t executableMode(mode_t mode) {
  mode = (mode & 07777) | 0100;
  if (mode & 0040) mode |= 0010;
  if (mode & 0004) mode |= 0001;
  return mode;
}

// The keys of an extraction spec. A key name has at most
// keyNameCapacity - 1 characters and is compared without regard to case.
// Adding one: docs/building.md, "Adding a spec key".
enum class SpecKey { temp, program, programBase, programDir, pid, home, cacheDir, random, timeUs, time };

struct SpecKeyName {
  const char* name;
  SpecKey key;
  // Stands for a place that exists without the run (so never for the
  // extraction directory itself).
  bool sharedDirectory;
  // Has another value on every run: a kept tree (pack --reuse) may have it
  // only in its last component, or every run would keep a tree of its own.
  bool perRun;
};

inline constexpr SpecKeyName specKeys[] = {
    // name           key                   shared directory  per run
    {"TEMP",          SpecKey::temp,        true,             false},
    {"PROGRAM",       SpecKey::program,     false,            false},
    {"PROGRAM_BASE",  SpecKey::programBase, false,            false},
    {"PROGRAM_DIR",   SpecKey::programDir,  true,             false},
    {"PID",           SpecKey::pid,         false,            true},
    {"HOME",          SpecKey::home,        true,             false},
    {"CACHE_DIR",     SpecKey::cacheDir,    true,             false},
    {"RANDOM",        SpecKey::random,      false,            true},
    {"TIME_US",       SpecKey::timeUs,      false,            true},
    {"TIME",          SpecKey::time,        false,            true},
};

inline constexpr size_t keyNameCapacity = 1024;

inline constexpr const char* defaultExtractionSpec = "{CACHE_DIR}/vandolin/{PID}";

}  // namespace attachedformat
