// What the dynamic loader reads from an ELF file to find its libraries, and
// the packer's one change to it: a new run path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content_source.h"

namespace vandolin {

enum class ElfKind {
  notElf,
  native,  // 64-bit little-endian of targetMachine(): what the packer reads and changes
  foreign  // another class, byte order or machine: a loader here skips it
};
ElfKind elfKind(std::string_view file);

struct DynamicInfo {
  uint16_t type = 0;                       // e_type
  std::optional<std::string> interpreter;  // PT_INTERP
  bool dynamic = false;                    // has PT_DYNAMIC
  std::vector<std::string> needed;         // DT_NEEDED, in order
  std::optional<std::string> soname;
  std::optional<std::string> rpath;
  std::optional<std::string> runpath;
};

// Throws Failure, naming name, when a native ELF file is damaged.
DynamicInfo readDynamicInfo(std::string_view file, const std::string& name);

// The room PT_INTERP gets for the launcher to write the run's path into:
// what the kernel takes at most.
inline constexpr uint64_t interpreterRoom = 4096;

// The changes that give a native ELF file the DT_RUNPATH runpath (and no
// DT_RPATH), and, with interpreter, a PT_INTERP of interpreterRoom bytes
// holding that name (relative to the tree's top; the launcher completes it,
// see stubformat::RoomRecord). The dynamic section and its string
// table are copied, the new string added, into a new writable PT_LOAD
// segment after everything else, together with the room and a copy of the
// program header table that gains the segment; the old copies stay where
// they were, unused. For an executable, the new table sits where the kernel
// expects it from e_phoff (same distance between file offset and address as
// the first PT_LOAD), which can need zero bytes up to the end of the image's
// memory.
ContentSource elfEdit(std::string_view file, const std::optional<std::string>& runpath,
                      const std::optional<std::string>& interpreter, const std::string& name);
// What the launcher does for a file with an interpreter room:
// the name in its PT_INTERP becomes top + "/" + that name. Throws Failure
// when it does not fit or the file is no such ELF file.
void completeInterpreter(const std::string& path, const std::string& top);

inline ContentSource runpathEdit(std::string_view file, const std::string& runpath, const std::string& name) {
  return elfEdit(file, runpath, std::nullopt, name);
}

}  // namespace vandolin
