// Inside the payload library only: writing entries below the run's
// directory, shared by the single decoder's writer thread and the threads
// that unpack frames side by side. Every write goes through directory
// descriptors opened without following links, so no entry, and no link
// another thread made meanwhile, can lead a write out of the tree.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "attached_format.h"
#include "stub_format.h"

namespace entrywriting {

inline constexpr size_t entryNameCapacity = attachedformat::entryTextCapacity;
// Open directories of the current entry's parent, top down.
inline constexpr int openDirectoryCapacity = 128;

// The directories of the last entry's parent, kept open from the top down:
// entries come directory by directory, so the next entry mostly shares them,
// and none is looked up by path again.
struct OpenDirectories {
  char parent[entryNameCapacity];  // the parent's name relative to the top
  size_t ends[openDirectoryCapacity];  // where each component ends in parent
  int fds[openDirectoryCapacity];  // -1 for one closed to save descriptors
  int depth;
  int openCount;  // of fds, those not -1
};

// What one writing thread holds.
struct EntryWriter {
  OpenDirectories directories;
  int fileFd = -1;
  // The most directories it keeps open: several threads share the
  // descriptor limit.
  int keepOpen = openDirectoryCapacity;
};

enum class WriterFailure {
  none,
  openForWriting,
  unpack,
  interpreterRoom,
  scriptLineRoom,
  roomPath,  // relative, or cut by a #! line
  decode,
  textTooLong,
  memory
};

// What the writers are told of an entry: its record's executable and link
// bits, and the rooms that the program's table gives its file (bits no
// record carries).
inline constexpr unsigned char fillInterpreterRoom = 0x10;
inline constexpr unsigned char fillScriptRoom = 0x20;
// The flags for entry (counted from 0), whose record holds recordFlags: the
// record's other bits are ignored.
unsigned char writingFlags(unsigned char recordFlags, uint64_t entry);

// The run's directory, open, and its path; set before anything is written.
void beginEntryWriting(int directoryFd, const char* directory);
const char* topDirectoryPath();

// Whether a name may be written only once (data of several frames): then a
// second record of it, or a file or link where a directory must be, fails
// as damage (WriterFailure::decode); otherwise a later record replaces an
// earlier one.
void writeNamesOnce(bool once);

// The directory that will hold name, made where missing; -1 with errno.
int parentOf(EntryWriter& writer, const char* name, const char** base);
// Creates the file name (replacing an earlier entry of that name, see
// writeNamesOnce) into
// writer.fileFd; final says whether an executable gets its mode now, as
// executablesGetFinalMode() allows, rather than from finishFile.
WriterFailure createFile(EntryWriter& writer, const char* name, unsigned char flags, bool final);
bool executablesGetFinalMode();
// Once all of a file's contents are written: its interpreter's room, its
// #! line and, with modeLater, its execute bits. Does not close it.
WriterFailure finishFile(int fd, unsigned char flags, bool modeLater);
WriterFailure createLink(EntryWriter& writer, const char* name, const char* target);
// The first byte of text that cuts a #! line (attachedformat::scriptLineCut);
// nullptr when there is none.
const char* firstScriptLineCut(const char* text);
// Closes what the writer holds open.
void closeEntryWriter(EntryWriter& writer);

// The program to run: the run's directory, '/', the stream's first record,
// which every unpacking names here; empty before it is met.
void setProgramPath(const char* name);
void clearProgramPath();
const char* programPath();

// Ends the run with the message a failure of the entry name gets; the
// threads must be stopped already.
[[noreturn]] void reportEntryFailure(WriterFailure failure, int error, const char* name);

// With a frame index: unpacks every frame, each thread taking whole frames,
// and returns the program's path once everything is written. nullptr,
// having written nothing, when the data is for the single decoder (one frame
// and no index, or more frames than it takes).
// directoryFd is the run's directory.
const char* unpackFramesSideBySide(int directoryFd, void (*checkPoint)());
// Stops those threads, if any run, after their current system call, and
// closes what they hold open.
void stopFrameWorkers();

}  // namespace entrywriting
