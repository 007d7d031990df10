// What makes the launcher a stub: the section the packer fills in, and the
// read-only protection of relocated data, which no dynamic loader applies to
// a static executable.
#include <elf.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "attached_format.h"
#include "payload.h"

// The section as the stub ships it: the magic the packer looks for and the
// default spec, from the one place that defines each; everything else zero
// until the packer fills it in.
static constexpr stubformat::StubSection unfilledSection() {
  stubformat::StubSection section{};
  for (size_t i = 0; i < sizeof stubformat::descriptorMagic; ++i) {
    section.descriptor.magic[i] = stubformat::descriptorMagic[i];
  }
  const char* spec = attachedformat::defaultExtractionSpec;
  for (size_t i = 0; spec[i] != '\0'; ++i) section.descriptor.extractionSpec[i] = spec[i];
  return section;
}

extern "C" __attribute__((used, section(".vandolin"), aligned(16)))
constinit const stubformat::StubSection vandolinStub = unfilledSection();

// The linker's symbol for the ELF header: the image's base, as the first
// segment starts at address zero.
extern "C" const Elf64_Ehdr __ehdr_start;

// Runs from the init array, after the start code has relocated the image and
// before main.
__attribute__((constructor)) static void protectRelocatedData() {
  uintptr_t base = reinterpret_cast<uintptr_t>(&__ehdr_start);
  const auto* headers = reinterpret_cast<const Elf64_Phdr*>(base + __ehdr_start.e_phoff);
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (unsigned i = 0; i < __ehdr_start.e_phnum; ++i) {
    if (headers[i].p_type != PT_GNU_RELRO) continue;
    uintptr_t start = (base + headers[i].p_vaddr) & ~(page - 1);
    uintptr_t end = (base + headers[i].p_vaddr + headers[i].p_memsz) & ~(page - 1);
    if (end > start) mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ);
  }
}
