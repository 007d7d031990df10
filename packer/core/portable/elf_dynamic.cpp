/*
 * Reads what an ELF file asks of the loader, and plans changes to its run path and interpreter
 * without shifting the existing bytes. readDynamicInfo collects the names; elfEdit returns a
 * ContentSource made of the original size, a run of zeros, a tail holding one new loadable
 * segment, and same-size patches to the ELF and section headers. The tail repeats the program
 * headers with one more entry, then carries a new dynamic section and string table for a run path
 * and a padded room for an interpreter. completeInterpreter works on a file on disk, turning the
 * relative name in its room into a full path.
 */
#include "elf_dynamic.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "attached_format.h"
#include "descriptor.h"
#include "elf_image.h"
#include "machine.h"
#include "failure.h"

namespace vandolin {

namespace {

// elfEdit holds each loadable segment below this bound, comparing by subtraction, so that the sum
// of address and size cannot wrap.
constexpr uint64_t addressSpace = uint64_t{1} << 47;  // x86-64 user space

// Copies instead of casting, since an offset in the file need not be aligned for T. There is no
// bounds check: the caller must know that offset + sizeof(T) lies within bytes.
template <typename T>
T readAt(std::string_view bytes, uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

template <typename T>
void appendValue(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
std::string bytesOf(const T& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

// The dynamic section and its string table, checked against the file.
struct DynamicTables {
  // Points into the image's segment list, and strings views its bytes, so the image must outlive
  // the tables. Null means there is no dynamic segment.
  const Elf64_Phdr* segment = nullptr;
  std::vector<Elf64_Dyn> entries;  // up to, without, DT_NULL
  uint64_t stringAddress = 0;
  std::string_view strings;
};

DynamicTables dynamicTables(const ElfImage& image, const std::string& name) {
  DynamicTables tables;
  for (const Elf64_Phdr& segment : image.segments()) {
    if (segment.p_type == PT_DYNAMIC) tables.segment = &segment;
  }
  if (tables.segment == nullptr) return tables;
  std::string_view section = image.bytes(tables.segment->p_offset, tables.segment->p_filesz, name + "'s dynamic section");
  uint64_t stringSize = 0;
  bool stringTable = false;
  for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= section.size(); at += sizeof(Elf64_Dyn)) {
    auto entry = readAt<Elf64_Dyn>(section, at);
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_STRTAB) {
      tables.stringAddress = entry.d_un.d_ptr;
      stringTable = true;
    }
    if (entry.d_tag == DT_STRSZ) stringSize = entry.d_un.d_val;
    tables.entries.push_back(entry);
  }
  // DT_STRTAB and DT_STRSZ may come in either order, so the table is looked up after the loop. Its
  // address is a virtual one and must be turned into a file offset first.
  if (stringTable && stringSize > 0) {
    auto offset = image.fileOffset(tables.stringAddress, stringSize);
    if (!offset) throw Failure(printable(name) + ": damaged ELF file: its dynamic string table lies outside it");
    tables.strings = image.bytes(*offset, stringSize, name + "'s dynamic string table");
  }
  return tables;
}

// An empty string table refuses every offset, and the search for the terminator stops at the
// table's end, so a damaged offset cannot read past it.
std::string stringAt(const DynamicTables& tables, uint64_t offset, const std::string& name) {
  if (offset >= tables.strings.size()) {
    throw Failure(printable(name) + ": damaged ELF file: a dynamic entry names a string outside its table");
  }
  std::string_view rest = tables.strings.substr(offset);
  size_t end = rest.find('\0');
  if (end == std::string_view::npos) throw Failure(printable(name) + ": damaged ELF file: an unterminated string");
  return std::string(rest.substr(0, end));
}

}  // namespace

// The magic tells ELF from other files; class, byte order and machine must then all match for
// native. A bare 52-byte 32-bit header is foreign, while a file under 16 bytes is notElf even with
// the right magic.
ElfKind elfKind(std::string_view file) {
  if (file.size() < sizeof(Elf64_Ehdr) || file.substr(0, 4) != "\x7f" "ELF") {
    // A 32-bit header is shorter; it is still an ELF file, of another kind.
    return file.size() >= EI_NIDENT && file.substr(0, 4) == "\x7f" "ELF" ? ElfKind::foreign : ElfKind::notElf;
  }
  auto header = readAt<Elf64_Ehdr>(file, 0);
  bool native = header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
                header.e_machine == targetMachine();
  return native ? ElfKind::native : ElfKind::foreign;
}

DynamicInfo readDynamicInfo(std::string_view file, const std::string& name) {
  ElfImage image(file, printable(name));
  DynamicInfo info;
  info.type = image.header().e_type;
  for (const Elf64_Phdr& segment : image.segments()) {
    if (segment.p_type != PT_INTERP) continue;
    std::string_view text = image.bytes(segment.p_offset, segment.p_filesz, name + "'s interpreter name");
    info.interpreter = std::string(text.substr(0, text.find('\0')));
  }
  DynamicTables tables = dynamicTables(image, name);
  info.dynamic = tables.segment != nullptr;
  for (const Elf64_Dyn& entry : tables.entries) {
    switch (entry.d_tag) {
      case DT_NEEDED: info.needed.push_back(stringAt(tables, entry.d_un.d_val, name)); break;
      case DT_SONAME: info.soname = stringAt(tables, entry.d_un.d_val, name); break;
      case DT_RPATH: info.rpath = stringAt(tables, entry.d_un.d_val, name); break;
      case DT_RUNPATH: info.runpath = stringAt(tables, entry.d_un.d_val, name); break;
      default: break;
    }
  }
  return info;
}

ContentSource elfEdit(std::string_view file, const std::optional<std::string>& runpath,
                      const std::optional<std::string>& interpreter, const std::string& name) {
  DynamicInfo info = readDynamicInfo(file, name);  // refuses a damaged file before anything is copied from it
  ElfImage image(file, printable(name));
  DynamicTables tables = dynamicTables(image, name);
  if (runpath && tables.segment == nullptr) throw Failure(printable(name) + ": no dynamic section to give a run path");
  if (runpath && tables.strings.empty()) {
    throw Failure(printable(name) + ": no dynamic string table to give a run path");
  }
  // The interpreter must be shorter than the room, so that at least one NUL ends it.
  if (interpreter && (!info.interpreter || interpreter->size() >= interpreterRoom)) {
    throw Failure(printable(name) + ": no program interpreter to set");
  }
  Elf64_Ehdr header = image.header();

  const Elf64_Phdr* first = nullptr;
  uint64_t imageEnd = 0;
  bool executable = header.e_type == ET_EXEC || info.interpreter.has_value();
  for (const Elf64_Phdr& segment : image.segments()) {
    if (segment.p_type == PT_LOAD) {
      if (first == nullptr) first = &segment;
      // What the file says lies there counts too, even beyond memsz: the
      // new segment must not be found inside another one.
      uint64_t size = std::max(segment.p_memsz, segment.p_filesz);
      if (segment.p_vaddr > addressSpace || size > addressSpace - segment.p_vaddr) {
        throw Failure(printable(name) + ": damaged ELF file: a segment lies beyond the address space");
      }
      imageEnd = std::max(imageEnd, segment.p_vaddr + size);
    }
  }
  if (first == nullptr) throw Failure(printable(name) + ": no loadable segment");
  uint64_t pageSize = loadPageSize(image);

  // An image ending at 0x4234 with 0x1000-byte pages puts the new segment at 0x5000 or above, on
  // pages that no other loadable segment uses.
  uint64_t memoryStart = alignUp(imageEnd, pageSize);
  uint64_t offset = 0;
  uint64_t address = 0;
  if (executable) {
    // Kernels before 5.18 tell the loader where the program headers are as
    // the first PT_LOAD's address plus e_phoff.
    uint64_t bias = first->p_vaddr - first->p_offset;
    // The segment must lie past the end of the file and also past the image in memory. With bias
    // 0x400000, memoryStart 0x405000 and a file of 0x3210 bytes, the offset is 0x5000 and the
    // address 0x405000, with 0x1df0 zeros filling the gap.
    offset = std::max(alignUp(file.size(), 8), memoryStart - bias);
    address = offset + bias;
  } else {
    offset = alignUp(file.size(), 8);
    // Address and offset need the same remainder by the page size, or the segment cannot be
    // mapped. A file of 0x3215 bytes gives offset 0x3218, and memoryStart 0x5000 then gives
    // address 0x5218; at most seven zeros are added.
    address = memoryStart + offset % pageSize;
  }

  // The segment: program headers, dynamic section, its strings, the room.
  std::vector<Elf64_Phdr> segments = image.segments();
  // One entry more than before, for the new PT_LOAD. With 10 segments this is 11 * 56 = 616 bytes,
  // and the dynamic section starts at 624.
  uint64_t phdrSize = (segments.size() + 1) * sizeof(Elf64_Phdr);
  uint64_t dynamicAt = alignUp(phdrSize, 16);
  std::vector<Elf64_Dyn> entries;
  std::string strings;
  if (runpath) {
    for (const Elf64_Dyn& entry : tables.entries) {
      if (entry.d_tag != DT_RPATH && entry.d_tag != DT_RUNPATH) entries.push_back(entry);
    }
    Elf64_Dyn added{};
    added.d_tag = DT_RUNPATH;
    // The run path goes right behind the old strings, so the string offsets in the other entries
    // stay valid. An old table of 200 bytes and the path "lib" give offset 200 and a DT_STRSZ of
    // 204.
    added.d_un.d_val = tables.strings.size();
    entries.push_back(added);
    entries.push_back(Elf64_Dyn{});
    strings = std::string(tables.strings) + *runpath + '\0';
  }
  uint64_t dynamicSize = entries.size() * sizeof(Elf64_Dyn);
  uint64_t stringsAt = dynamicAt + dynamicSize;
  for (Elf64_Dyn& entry : entries) {
    if (entry.d_tag == DT_STRTAB) entry.d_un.d_ptr = address + stringsAt;
    if (entry.d_tag == DT_STRSZ) entry.d_un.d_val = strings.size();
  }
  uint64_t roomAt = stringsAt + strings.size();
  uint64_t segmentSize = roomAt + (interpreter ? interpreterRoom : 0);

  Elf64_Phdr load{};
  load.p_type = PT_LOAD;
  load.p_flags = PF_R | PF_W;  // the loader writes into the dynamic section
  load.p_offset = offset;
  load.p_vaddr = load.p_paddr = address;
  load.p_filesz = load.p_memsz = segmentSize;
  load.p_align = pageSize;
  std::optional<Elf64_Phdr> oldInterpreter;
  for (Elf64_Phdr& segment : segments) {
    // The loader compares PT_PHDR's address with where the headers really are to find the load
    // bias, so this entry has to follow the move.
    if (segment.p_type == PT_PHDR) {
      segment.p_offset = offset;
      segment.p_vaddr = segment.p_paddr = address;
      segment.p_filesz = segment.p_memsz = phdrSize;
    } else if (segment.p_type == PT_DYNAMIC && runpath) {
      segment.p_offset = offset + dynamicAt;
      segment.p_vaddr = segment.p_paddr = address + dynamicAt;
      segment.p_filesz = segment.p_memsz = dynamicSize;
      segment.p_flags = PF_R | PF_W;
    } else if (segment.p_type == PT_INTERP && interpreter) {
      // Kept from before the change: the section loop below finds the interpreter's section by its
      // old offset and size.
      oldInterpreter = segment;
      segment.p_offset = offset + roomAt;
      segment.p_vaddr = segment.p_paddr = address + roomAt;
      segment.p_filesz = segment.p_memsz = interpreterRoom;
    }
  }
  // PT_LOAD entries stay in address order.
  auto lastLoad = std::find_if(segments.rbegin(), segments.rend(),
                               [](const Elf64_Phdr& segment) { return segment.p_type == PT_LOAD; });
  // base() of a reverse iterator is the element after the one found, so the new segment goes right
  // behind the last PT_LOAD. The check of first has made sure that there is one.
  segments.insert(lastLoad.base(), load);

  ContentSource source;
  source.originalSize = file.size();
  source.zeros = offset - file.size();
  for (const Elf64_Phdr& segment : segments) appendValue(source.tail, segment);
  // From here the tail must be laid out just as dynamicAt, stringsAt and roomAt were computed,
  // since the headers already carry those positions.
  source.tail.resize(dynamicAt, '\0');
  for (const Elf64_Dyn& entry : entries) appendValue(source.tail, entry);
  source.tail += strings;
  if (interpreter) {
    std::string room = *interpreter;
    room.resize(interpreterRoom, '\0');
    source.tail += room;
    source.setsInterpreter = true;
  }

  header.e_phoff = offset;
  header.e_phnum = static_cast<Elf64_Half>(segments.size());
  source.edits.push_back({0, bytesOf(header)});
  // The section headers follow, for the tools that read them.
  const std::vector<Elf64_Shdr>& sections = image.sections();
  // Section i's header lies at e_shoff + 64 * i, and only headers that change get an edit. The
  // string table is matched by address as well as type, since a file can have several SHT_STRTAB
  // sections.
  for (size_t i = 0; i < sections.size(); ++i) {
    Elf64_Shdr section = sections[i];
    if (section.sh_type == SHT_DYNAMIC && runpath) {
      section.sh_offset = offset + dynamicAt;
      section.sh_addr = address + dynamicAt;
      section.sh_size = dynamicSize;
    } else if (section.sh_type == SHT_STRTAB && (section.sh_flags & SHF_ALLOC) && runpath &&
               section.sh_addr == tables.stringAddress) {
      section.sh_offset = offset + stringsAt;
      section.sh_addr = address + stringsAt;
      section.sh_size = strings.size();
    } else if (oldInterpreter && section.sh_type == SHT_PROGBITS && section.sh_offset == oldInterpreter->p_offset &&
               section.sh_size == oldInterpreter->p_filesz) {
      section.sh_offset = offset + roomAt;
      section.sh_addr = address + roomAt;
      section.sh_size = interpreterRoom;
    } else {
      continue;
    }
    source.edits.push_back({header.e_shoff + i * sizeof(Elf64_Shdr), bytesOf(section)});
  }
  return source;
}

// Expects the room to hold a name relative to top. "/opt/app" and "lib/ld.so" give an 18-byte path
// that needs 19 bytes with its NUL; it is written in place, so no offset in the file moves.
void completeInterpreter(const std::string& path, const std::string& top) {
  Descriptor fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) failWithErrno("cannot open " + printable(path));
  struct stat info;
  if (fstat(fd.get(), &info) != 0) failWithErrno("cannot read " + printable(path));
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  if (pread(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    failWithErrno("cannot read " + printable(path));
  }
  ElfImage image(bytes, printable(path));
  for (const Elf64_Phdr& segment : image.segments()) {
    if (segment.p_type != PT_INTERP) continue;
    std::string_view room = image.bytes(segment.p_offset, segment.p_filesz, "the program interpreter");
    std::string_view name = room.substr(0, room.find('\0'));
    if (!attachedformat::roomNameStaysInside(name.data(), name.size())) {
      throw Failure(printable(path) + ": its program interpreter " + printable(name) + " leads out of the tree");
    }
    std::string text = top + "/" + std::string(name);
    if (text.size() + 1 > room.size()) {
      throw Failure(printable(path) + ": the directory's path is too long for the program interpreter (" +
                    std::to_string(room.size()) + " bytes of room)");
    }
    text.push_back('\0');
    if (pwrite(fd.get(), text.data(), text.size(), static_cast<off_t>(segment.p_offset)) !=
        static_cast<ssize_t>(text.size())) {
      failWithErrno("cannot write " + printable(path));
    }
    return;
  }
  throw Failure(printable(path) + ": no program interpreter to set");
}

}  // namespace vandolin
