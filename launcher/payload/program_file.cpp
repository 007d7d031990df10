// Whether the program's file holds what its descriptor promises, checked
// before the attached data is touched.
#include <elf.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "payload.h"
#include "support.h"

// The linker's symbol for the ELF header: the image's base, as the first
// segment starts at address zero.
extern "C" const Elf64_Ehdr __ehdr_start;

namespace {

// Where [address, address + length) lies in the program's file: the end of
// the range as a file offset, through the loaded segment whose file bytes
// hold all of it; 0 when no segment does.
uint64_t fileEndOf(uintptr_t address, uint64_t length) {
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

uintptr_t fromDescriptor(int64_t offset) {
  return reinterpret_cast<uintptr_t>(&vandolinStub.descriptor) + static_cast<uintptr_t>(offset);
}

}  // namespace

bool attachedDataFileOffset(const unsigned char* attachedData, uint64_t* offset) {
  uint64_t end = fileEndOf(reinterpret_cast<uintptr_t>(attachedData), 1);
  if (end == 0) return false;
  *offset = end - 1;
  return true;
}

void checkProgramFileIsWhole() {
  const stubformat::Descriptor& descriptor = vandolinStub.descriptor;
  // The header check reads this much even of shorter data.
  uint64_t dataLength = descriptor.dataLength < attachedformat::headerSize ? attachedformat::headerSize
                                                                            : descriptor.dataLength;
  uint64_t needed = fileEndOf(fromDescriptor(descriptor.dataOffset), dataLength);
  if (needed == 0) failPlain("Error, program file is damaged: its attached data lies outside its image.");
  if (descriptor.manifestLength != 0 || (descriptor.flags & stubformat::keepTree) != 0) {
    uint64_t manifestEnd = fileEndOf(fromDescriptor(descriptor.manifestOffset), descriptor.manifestLength);
    if (manifestEnd == 0 || descriptor.manifestLength == 0) {
      failPlain("Error, program file is damaged: its manifest lies outside its image.");
    }
    if (manifestEnd > needed) needed = manifestEnd;
  }
  // A file that cannot be read (execute permission only) is mapped all the
  // same; its size is then not known.
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info;
  bool known = fstat(fd, &info) == 0;
  close(fd);
  if (known && static_cast<uint64_t>(info.st_size) < needed) {
    char message[160];
    snprintf(message, sizeof message,
             "Error, program file is incomplete: it holds %llu bytes of the %llu its attached data needs.",
             static_cast<unsigned long long>(info.st_size), static_cast<unsigned long long>(needed));
    failPlain(message);
  }
}
