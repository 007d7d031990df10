// Locating the attached data in hostile executables, in the test process:
// a refusal, never a read outside the file (the sanitizer build reports
// the slightest step outside it, or a wrapped offset, as a failure).
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "attached_data_reader.h"
#include "failure.h"

namespace {

template <typename T>
void put(std::string& file, uint64_t offset, const T& value) {
  if (file.size() < offset + sizeof value) file.resize(offset + sizeof value);
  memcpy(file.data() + offset, &value, sizeof value);
}

// An x86-64 ELF file with a symbol table of one symbol named at nameOffset
// in a string table that claims to begin at stringsOffset.
std::string elfWithStringTableAt(uint64_t stringsOffset, uint32_t nameOffset) {
  std::string file;
  Elf64_Ehdr header = {};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_REL;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_shoff = sizeof header;
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = 3;
  header.e_ehsize = sizeof header;
  put(file, 0, header);
  uint64_t symbols = sizeof header + 3 * sizeof(Elf64_Shdr);
  Elf64_Shdr symtab = {};
  symtab.sh_type = SHT_SYMTAB;
  symtab.sh_offset = symbols;
  symtab.sh_size = sizeof(Elf64_Sym);
  symtab.sh_link = 2;
  symtab.sh_entsize = sizeof(Elf64_Sym);
  Elf64_Shdr strtab = {};
  strtab.sh_type = SHT_STRTAB;
  strtab.sh_offset = stringsOffset;
  strtab.sh_size = UINT64_MAX;
  put(file, sizeof header + sizeof(Elf64_Shdr), symtab);
  put(file, sizeof header + 2 * sizeof(Elf64_Shdr), strtab);
  Elf64_Sym symbol = {};
  symbol.st_name = nameOffset;
  put(file, symbols, symbol);
  file += std::string("vandolinAttachedData\0", 21);
  return file;
}

// A string table offset near 2^64 plus a name offset wrapped around onto
// the name in the file, passing the bounds check (found by
// fuzz_packer_read): the symbol must not be taken from there.
TEST(LocateAttachedData, StringTableOffsetThatWrapsAroundIsRefused) {
  constexpr uint64_t nameInFile = sizeof(Elf64_Ehdr) + 3 * sizeof(Elf64_Shdr) + sizeof(Elf64_Sym);
  std::string file = elfWithStringTableAt(UINT64_MAX - 15, 16 + nameInFile);
  try {
    vandolin::locateAttachedData(file);
    FAIL() << "accepted";
  } catch (const vandolin::Failure& failure) {
    EXPECT_NE(std::string(failure.what()).find("no attached data symbols"), std::string::npos) << failure.what();
  }
}

}  // namespace
