// What the program's rooms need of the run's directory. Apart from the
// writing, which tests link without a program's descriptor.
#include "entry_writing.h"
#include "payload.h"

uint32_t treeRooms() {
  return vandolinStub.descriptor.flags & (stubformat::interpreterRooms | stubformat::scriptRooms);
}

const char* scriptRoomCut(const char* directory) {
  return (treeRooms() & stubformat::scriptRooms) != 0 ? entrywriting::firstScriptLineCut(directory) : nullptr;
}
