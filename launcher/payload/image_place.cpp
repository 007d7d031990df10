// Where the program's loaded image lies in its file.
#include <elf.h>
#include <stdint.h>

#include "payload.h"

// The linker's symbol for the ELF header: the image's base, as the first
// segment starts at address zero.
extern "C" const Elf64_Ehdr __ehdr_start;

uint64_t imageFileEndOf(uintptr_t address, uint64_t length) {
  uintptr_t base = reinterpret_cast<uintptr_t>(&__ehdr_start);
  const auto* headers = reinterpret_cast<const Elf64_Phdr*>(base + __ehdr_start.e_phoff);
  for (unsigned i = 0; i < __ehdr_start.e_phnum; ++i) {
    const Elf64_Phdr& header = headers[i];
    if (header.p_type != PT_LOAD) continue;
    uintptr_t start = base + header.p_vaddr;
    if (address < start || address - start > header.p_filesz || length > header.p_filesz - (address - start)) {
      continue;
    }
    return header.p_offset + (address - start) + length;
  }
  return 0;
}

bool attachedDataFileOffset(const unsigned char* attachedData, uint64_t* offset) {
  uint64_t end = imageFileEndOf(reinterpret_cast<uintptr_t>(attachedData), 1);
  if (end == 0) return false;
  *offset = end - 1;
  return true;
}
