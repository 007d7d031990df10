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
#include "launcher_messages.h"

namespace {

uintptr_t fromDescriptor(int64_t offset) {
  return reinterpret_cast<uintptr_t>(&vandolinStub.descriptor) + static_cast<uintptr_t>(offset);
}

}  // namespace

void checkProgramFileIsWhole() {
  const stubformat::Descriptor& descriptor = vandolinStub.descriptor;
  // The header check reads this much even of shorter data.
  uint64_t dataLength = descriptor.dataLength < attachedformat::headerSize ? attachedformat::headerSize
                                                                            : descriptor.dataLength;
  uint64_t needed = imageFileEndOf(fromDescriptor(descriptor.dataOffset), dataLength);
  if (needed == 0) failPlain(launchermessages::dataOutsideImage);
  if (descriptor.manifestLength != 0 || (descriptor.flags & stubformat::keepTree) != 0) {
    uint64_t manifestEnd = imageFileEndOf(fromDescriptor(descriptor.manifestOffset), descriptor.manifestLength);
    if (manifestEnd == 0 || descriptor.manifestLength == 0) {
      failPlain(launchermessages::manifestOutsideImage);
    }
    if (manifestEnd > needed) needed = manifestEnd;
  }
  if (descriptor.roomCount != 0) {
    uint64_t tableEnd = descriptor.roomCount > UINT64_MAX / sizeof(stubformat::RoomRecord) ||
                                fromDescriptor(descriptor.roomsOffset) % alignof(stubformat::RoomRecord) != 0
                            ? 0
                            : imageFileEndOf(fromDescriptor(descriptor.roomsOffset),
                                             descriptor.roomCount * sizeof(stubformat::RoomRecord));
    if (tableEnd == 0) failPlain(launchermessages::roomsOutsideImage);
    if (tableEnd > needed) needed = tableEnd;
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
             launchermessages::programFileIncomplete,
             static_cast<unsigned long long>(info.st_size), static_cast<unsigned long long>(needed));
    failPlain(message);
  }
}
