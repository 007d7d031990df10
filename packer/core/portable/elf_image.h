// A bounds-checked, read-only view of a 64-bit little-endian x86-64 or
// aarch64 ELF file:
// its header, program headers and section headers.
#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandolin {

class ElfImage {
 public:
  // Throws Failure, with whatThisIs in front ("not a packed program", ...),
  // when file is no x86-64 or aarch64 ELF file or its tables lie outside it.
  ElfImage(std::string_view file, const std::string& whatThisIs);

  const Elf64_Ehdr& header() const { return header_; }
  const std::vector<Elf64_Phdr>& segments() const { return segments_; }
  const std::vector<Elf64_Shdr>& sections() const { return sections_; }
  // The index of the section with this name, through the section name table.
  std::optional<size_t> findSection(std::string_view name) const;
  // Where size bytes at address lie in the file: within the file bytes of
  // one PT_LOAD segment, or nullopt.
  std::optional<uint64_t> fileOffset(uint64_t address, uint64_t size) const;
  // The bytes at [offset, offset + size); throws Failure when they lie
  // outside the file.
  std::string_view bytes(uint64_t offset, uint64_t size, const std::string& what) const;

 private:
  std::string_view file_;
  Elf64_Ehdr header_;
  std::vector<Elf64_Phdr> segments_;
  std::vector<Elf64_Shdr> sections_;
};

inline uint64_t alignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The page size the image's loadable segments are aligned for: 4096, or a
// larger power of two up to 65536 (aarch64 files are aligned for kernels of
// 64 KiB pages).
inline uint64_t loadPageSize(const ElfImage& image) {
  uint64_t pageSize = 4096;
  for (const Elf64_Phdr& segment : image.segments()) {
    uint64_t align = segment.p_align;
    if (segment.p_type == PT_LOAD && align > pageSize && align <= 65536 && (align & (align - 1)) == 0) {
      pageSize = align;
    }
  }
  return pageSize;
}

}  // namespace vandolin
