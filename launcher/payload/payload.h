// The attached application: its header, the forward-only reader of its
// decoded entry stream, and the writing of the entries to disk.
#pragma once

#include <stdint.h>

#include <zstd.h>

#include "stub_format.h"

// The stub's section (launcher/stub.cpp), filled in by the packer in each
// program's copy; never visible as constant here, so every field is read
// from the image at run time.
extern "C" const stubformat::StubSection vandolinStub;

inline const char* const extractionSpec = vandolinStub.descriptor.extractionSpec;
inline const uint64_t& attachedDataLength = vandolinStub.descriptor.dataLength;

// The attached data lies dataOffset bytes from the descriptor, outside any
// object the compiler knows of: computed as an address, not as an index.
inline const unsigned char* attachedDataStart() {
  uintptr_t descriptor = reinterpret_cast<uintptr_t>(&vandolinStub.descriptor);
  return reinterpret_cast<const unsigned char*>(descriptor +
                                                static_cast<uintptr_t>(vandolinStub.descriptor.dataOffset));
}

// A kept tree's manifest, as the attached data: from the descriptor.
inline const unsigned char* attachedManifestStart() {
  uintptr_t descriptor = reinterpret_cast<uintptr_t>(&vandolinStub.descriptor);
  return reinterpret_cast<const unsigned char*>(descriptor +
                                                static_cast<uintptr_t>(vandolinStub.descriptor.manifestOffset));
}

// The program's table of rooms (stub_format.h), as the attached data.
inline const stubformat::RoomRecord* attachedRoomTable() {
  uintptr_t descriptor = reinterpret_cast<uintptr_t>(&vandolinStub.descriptor);
  return reinterpret_cast<const stubformat::RoomRecord*>(descriptor +
                                                         static_cast<uintptr_t>(vandolinStub.descriptor.roomsOffset));
}

// Before anything is read from them: ends the run with one line and status
// 2 unless the attached data (and a kept tree's manifest) lie inside the
// program's loaded segments and its file holds all of their bytes; a
// truncated file would end the run by SIGBUS halfway.
void checkProgramFileIsWhole();

// launchermessages::headerMissing and status 2 unless data
// begins with the header; reads nothing else.
void checkAttachedDataHeader(const unsigned char* data);

inline constexpr uint64_t payloadBlockSize = 131072;
// Decoding goes into one of these blocks at a time, so that the writer
// thread can still write from the others: it may fall 2 MiB behind, as it
// does over a run of small files, before the decoding waits for it.
inline constexpr unsigned payloadBlockCount = 16;

struct PayloadStream {
  ZSTD_DCtx* context;
  ZSTD_inBuffer input;
  ZSTD_outBuffer output;  // between reads: size = decoded bytes, pos = handed out
  unsigned block;  // the block that output is in
};

// The one stream of the run; its fields are read by tests only.
extern PayloadStream payloadStream;

// Allocates the decoder (launchermessages::memoryFailure on failure); the
// input region is everything after the header. Decodes nothing.
void openPayloadStream(const unsigned char* attachedData, uint64_t attachedLength);
// The input is the program's own file mapping: it is read once, front to
// back, and its pages can be dropped as they are used (file-backed, so
// nothing is lost). Never for input that lives only in memory.
void dropInputPagesAsRead();
// Delivers exactly count decoded bytes, or ends the process with
// launchermessages::decodeFailure and status 2.
void readPayloadBytes(void* destination, uint64_t count);
// Up to count (> 0) decoded bytes in place, at least one; *length says how
// many and *block which block holds them. Fails like readPayloadBytes.
const unsigned char* takePayloadBytes(uint64_t count, uint64_t* length, unsigned* block);
// From now on the decoder fills the blocks with streaming stores (see
// streamCopiesInto), for when another thread reads them.
void streamPayloadBlocks();
// Frees the decoder and gives back the memory of the blocks and of the read
// input.
void releasePayloadStream();

// Set by the extraction while its writer runs: chooses the block to decode
// into next, one that nothing still reads other than the current block
// (which may hold bytes taken but not yet handed on), waiting for one if
// need be; and runs before the stream reports a failure. Without it, the
// stream alternates between two blocks, as bytes taken are used before the
// next refill.
struct PayloadStreamHooks {
  unsigned (*nextBlock)(unsigned current);
  void (*beforeFailure)();
};
extern PayloadStreamHooks payloadStreamHooks;

// Where the next byte handed out lies in the entry stream.
uint64_t payloadPosition();
// With a frame index, which openPayloadStream read and checked whole: a
// record (counted from 0; the end marker counts as one here) begins at
// payloadPosition(), or the contents, size bytes, of the file entry named
// name begin there. Each ends the run as damaged data unless the index
// agrees on the frames that begin there or inside those contents
// (attachedformat::IndexWalk). After the end marker, checkIndexEnd ends it
// likewise unless every frame has been met.
void checkRecordStart(uint64_t entry);
void checkFileContents(uint64_t entry, const char* name, uint64_t size);
void checkIndexEnd();
// Whether the frames (what follows the header) begin with a frame index:
// its skippable frame's magic; such data is read by its index or refused.
bool startsWithFrameIndex(const unsigned char* frames, uint64_t length);
// The size of the entry stream in frames (what follows the header): as the
// frame index gives it, or as the one frame pledges it in its header;
// ZSTD_CONTENTSIZE_UNKNOWN or ZSTD_CONTENTSIZE_ERROR when neither tells.
unsigned long long payloadContentSize(const unsigned char* frames, uint64_t length);
// The same with the header, 0 when unknown.
uint64_t payloadDecodedSize(const unsigned char* attachedData, uint64_t attachedLength);

// Reads records until the end marker and writes them below the open
// directory directoryFd, whose path is directory, without following links
// and without leaving it. checkPoint runs before every record and every chunk
// of contents. Every failure ends the process. Returns the path of the first
// record, the program to run (empty when the stream holds no record).
// The files are written by a second thread with every signal blocked; the
// reading, the check points and the failure messages stay on the caller's.
const char* extractPayload(int directoryFd, const char* directory, void (*checkPoint)());
// Reads the frame index, if the data has one, and chooses the threads that
// unpack it from what each needs and what the run may use (resources.h):
// 0 leaves the data to the single decoder. Writes nothing; a damaged index
// ends the run. The next extractPayload unpacks on that plan, and makes one
// itself when none was made.
unsigned planExtraction();
// The most threads an unpacking of several frames may use (by default as
// many as the processors the run may use). 0 leaves even such data to the
// single decoder, which otherwise takes only data of one frame: for tests.
void limitExtractionThreads(unsigned most);
// What the last extraction used: threads (1 for the single decoder) and the
// frames of the attached data (0 when it has one frame and no index).
unsigned extractionThreadCount();
uint64_t extractionFrameCount();
// Whether the input is the program's own file (dropInputPagesAsRead was
// called), and where the attached data lies in that file: false when no
// loaded segment holds it.
bool inputIsProgramFile();
bool attachedDataFileOffset(const unsigned char* attachedData, uint64_t* offset);
// Where [address, address + length) of the loaded image lies in the
// program's file: the end of the range as a file offset, through the loaded
// segment whose file bytes hold all of it; 0 when no segment does.
uint64_t imageFileEndOf(uintptr_t address, uint64_t length);

// The rooms for the run's directory that the program's files hold
// (stubformat::interpreterRooms, scriptRooms), as the descriptor sums up
// its table of rooms.
uint32_t treeRooms();
// The table of rooms the extraction fills, count records; none until set.
// Only the entries it names have their rooms filled.
void useRoomTable(const stubformat::RoomRecord* table, uint64_t count);
// Where the kernel would cut a #! line naming directory, which would then
// start another file: directory's first space, tab or newline, when the
// tree has #! rooms; nullptr otherwise. Rooms also need an absolute
// directory (the kernel takes a relative one from whichever directory the
// process that starts the file is in); the writing refuses any other.
const char* scriptRoomCut(const char* directory);
// The directory the rooms name, when the tree is written elsewhere and then
// moved there (a kept tree); nullptr: the directory written. Set before
// anything is written.
void setRoomDirectory(const char* directory);

// Stops the writing thread, if one runs, after its current system call;
// what it wrote stays. For a check point or a failure clean-up that is about
// to remove the directory.
void abandonExtraction();
