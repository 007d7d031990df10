/*
 * Checks an ELF file's header and tables once, in the constructor, and copies the program and
 * section headers into vectors for the lookups that follow. The file's bytes are not copied: file_
 * is a view, so the caller must keep them alive as long as the image. Offsets inside the headers
 * are not checked up front; each lookup checks the range it is about to use.
 */
#include "elf_image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "failure.h"

namespace vandolin {

namespace {

// Compares by subtraction because offset + size can wrap: offset 16 with size 2^64 - 8 would sum
// to 8 and seem to fit. The first test keeps the subtraction from going below zero.
bool inside(std::string_view file, uint64_t offset, uint64_t size) {
  return offset <= file.size() && size <= file.size() - offset;
}

// Copies the bytes out, since offset need not be aligned for T. There is no bounds check here:
// callers ask inside() first.
template <typename T>
T readAt(std::string_view file, uint64_t offset) {
  T value;
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

}  // namespace

ElfImage::ElfImage(std::string_view file, const std::string& whatThisIs) : file_(file) {
  if (!inside(file, 0, sizeof(Elf64_Ehdr)) || file.substr(0, 4) != "\x7f" "ELF") {
    throw Failure(whatThisIs + ": not an ELF file");
  }
  header_ = readAt<Elf64_Ehdr>(file, 0);
  if (header_.e_ident[EI_CLASS] != ELFCLASS64 || header_.e_ident[EI_DATA] != ELFDATA2LSB ||
      (header_.e_machine != EM_X86_64 && header_.e_machine != EM_AARCH64)) {
    throw Failure(whatThisIs + ": not a 64-bit x86-64 or aarch64 ELF file");
  }
  // A copy cut short loses its section headers first, as they come last.
  auto tableEnd = [](uint64_t offset, uint64_t count, uint64_t size) {
    uint64_t length = count * size;  // below 2^32
    if (count == 0) return uint64_t{0};
    // A wrapped sum would look small and pass the size test below; the largest value makes it
    // fail.
    return offset > UINT64_MAX - length ? UINT64_MAX : offset + length;
  };
  uint64_t tablesEnd = std::max(tableEnd(header_.e_phoff, header_.e_phnum, header_.e_phentsize),
                                tableEnd(header_.e_shoff, header_.e_shnum, header_.e_shentsize));
  if (tablesEnd > file.size()) {
    throw Failure(whatThisIs + ": damaged or cut short ELF file: it has " + std::to_string(file.size()) +
                  " bytes, its tables reach byte " + std::to_string(tablesEnd));
  }
  if (header_.e_phnum > 0) {
    if (header_.e_phentsize != sizeof(Elf64_Phdr) ||
        !inside(file, header_.e_phoff, uint64_t{header_.e_phnum} * sizeof(Elf64_Phdr))) {
      throw Failure(whatThisIs + ": damaged ELF file: the program headers lie outside it");
    }
    for (unsigned i = 0; i < header_.e_phnum; ++i) {
      segments_.push_back(readAt<Elf64_Phdr>(file, header_.e_phoff + uint64_t{i} * sizeof(Elf64_Phdr)));
    }
  }
  if (header_.e_shnum > 0) {
    if (header_.e_shentsize != sizeof(Elf64_Shdr) ||
        !inside(file, header_.e_shoff, uint64_t{header_.e_shnum} * sizeof(Elf64_Shdr))) {
      throw Failure(whatThisIs + ": damaged ELF file: the section headers lie outside it");
    }
    for (unsigned i = 0; i < header_.e_shnum; ++i) {
      sections_.push_back(readAt<Elf64_Shdr>(file, header_.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr)));
    }
  }
}

std::optional<size_t> ElfImage::findSection(std::string_view name) const {
  // Also covers a file without section headers, where no index is below 0.
  if (header_.e_shstrndx >= sections_.size()) return std::nullopt;
  const Elf64_Shdr& names = sections_[header_.e_shstrndx];
  if (names.sh_type != SHT_STRTAB || !inside(file_, names.sh_offset, names.sh_size)) return std::nullopt;
  std::string_view table = file_.substr(names.sh_offset, names.sh_size);
  for (size_t i = 0; i < sections_.size(); ++i) {
    uint64_t start = sections_[i].sh_name;
    // A name must start in the table and end with a NUL in it; a section whose name does not is
    // passed over.
    if (start >= table.size()) continue;
    size_t end = table.find('\0', start);
    if (end != std::string_view::npos && table.substr(start, end - start) == name) return i;
  }
  return std::nullopt;
}

std::optional<uint64_t> ElfImage::fileOffset(uint64_t address, uint64_t size) const {
  for (const Elf64_Phdr& segment : segments_) {
    if (segment.p_type != PT_LOAD || address < segment.p_vaddr) continue;
    uint64_t into = address - segment.p_vaddr;
    // p_filesz counts, not p_memsz: a segment's zero-filled tail has addresses but no file bytes.
    // With p_vaddr 0x2000, p_offset 0x1000 and p_filesz 0x500, address 0x2100 lies at offset
    // 0x1100.
    if (into > segment.p_filesz || size > segment.p_filesz - into) continue;
    if (!inside(file_, segment.p_offset + into, size)) continue;
    return segment.p_offset + into;
  }
  return std::nullopt;
}

std::string_view ElfImage::bytes(uint64_t offset, uint64_t size, const std::string& what) const {
  if (!inside(file_, offset, size)) throw Failure("damaged executable: " + what + " lies outside the file");
  return file_.substr(offset, size);
}

}  // namespace vandolin
