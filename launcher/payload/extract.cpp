#include "payload.h"

#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "attached_codec.h"
#include "extraction_directory.h"
#include "entry_writing.h"
#include "support.h"

using namespace entrywriting;

namespace {

// One step for the writer thread. Contents are written from the decoded
// blocks in place; a block is not decoded into again before the step is done.
// A piece covers one block-sized, block-aligned stretch of the file (the last
// one may be shorter), from up to two blocks: the page cache then gets large
// folios, which are markedly faster to write and to remove than the small
// ones that writes at odd offsets get. Names and link targets wait in the
// text ring, so that a step is small and a run of small files can queue far
// ahead of the writer while large ones decode.
constexpr int piecePartCapacity = 2;
// File contents pass a termination check point at least this often.
constexpr uint64_t checkPointChunk = 32768;
enum class StepKind : unsigned char { file, contents, link };
struct Step {
  StepKind kind;
  unsigned char flags;
  bool lastPiece;  // the file's contents end with this piece: close it
  int partCount;
  iovec parts[piecePartCapacity];
  const char* name;
  const char* target;
  uint64_t textEnd;  // how far into the text ring this step and those before it reach
};

// Shared by the reading (main) thread and the writer thread under the lock.
// Steps are numbered from 1; the writer does them in order.
constexpr unsigned stepCapacity = 4096;
constexpr uint64_t textCapacity = 262144;
struct Writer {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  Step steps[stepCapacity];
  uint64_t queued;
  uint64_t done;
  bool stopRequested;
  bool readerWaiting;
  uint64_t readerNeeds;  // the count of done steps the waiting reader needs
  bool writerWaiting;
  WriterFailure failure;
  int failureErrno;
  uint64_t failedStep;
  uint64_t lastStepOfBlock[payloadBlockCount];
  uint64_t textQueued;    // the text ring's offset after the last kept text
  uint64_t textReleased;  // the textEnd of the last done step
  pthread_t thread;
  bool running;
};

// Names and link targets of queued steps, each whole, in queue order.
alignas(4096) char textRing[textCapacity];

Writer writer;
// The writer's own stack: a fixed buffer, no allocation.
constexpr size_t writerStackSize = 131072;
alignas(4096) unsigned char writerStack[writerStackSize];

// Set before anything is written.
int topFd = -1;
const char* topPath;
// What the rooms name: the directory written, or where it will be moved.
const char* roomDirectory;
// Executables can be created with their final mode, which saves an fstat and
// an fchmod each.
bool executablesCreatedFinal;
// Data of several frames writes each name once: a second record of a name
// (or one that needs an earlier file or link as its directory) is damage,
// which no order of the threads may turn into a tree.
bool namesOnce;

// Used by the writer thread only (by the reading thread when there is none).
EntryWriter stepWriter;

// The program's table of rooms; read by every writing thread.
const stubformat::RoomRecord* roomTable;
uint64_t roomTableCount;

// Used by the reading thread only.
char childProgramPath[pathCapacity];
void (*checkPoint)();
char entryName[entryNameCapacity];
char entryPath[pathCapacity];

}  // namespace

static bool isOwnComponent(const char* start, size_t length) {
  return length > 0 && !(length == 1 && start[0] == '.') && !(length == 2 && start[0] == '.' && start[1] == '.');
}

static int failEntry(int error) {
  errno = error;
  return -1;
}

// The directory that holds the entry named name, made where missing (mode
// 0700), opened without following links; returns it and sets *base to the
// entry's last component; -1 with errno on failure. A name that could leave
// the top (absolute, or with an empty, "." or ".." component) fails like an
// entry that cannot be opened.
// openat that, out of descriptors, first gives held files back, then closes
// the writer's open directories above the one it opens in (they are only
// kept to save lookups; the next entry opens them again), and tries again:
// several threads each deep in a tree may need more than the limit leaves.
static int openEntry(EntryWriter& writer, int at, const char* name, int flags, mode_t mode = 0) {
  int fd = openat(at, name, flags, mode);
  if (fd >= 0 || errno != EMFILE) return fd;
  if (giveBackHeldFiles(64) > 0) {
    fd = openat(at, name, flags, mode);
    if (fd >= 0 || errno != EMFILE) return fd;
  }
  bool closed = false;
  OpenDirectories& open = writer.directories;
  for (int i = 0; i < open.depth; ++i) {
    if (open.fds[i] < 0 || open.fds[i] == at) continue;
    close(open.fds[i]);
    open.fds[i] = -1;
    --open.openCount;
    closed = true;
  }
  if (!closed) {
    errno = EMFILE;
    return -1;
  }
  return openat(at, name, flags, mode);
}

int entrywriting::parentOf(EntryWriter& writer, const char* name, const char** base) {
  const char* slash = strrchr(name, '/');
  *base = slash != nullptr ? slash + 1 : name;
  if (!isOwnComponent(*base, strlen(*base))) return failEntry(EINVAL);
  size_t parentLength = slash != nullptr ? static_cast<size_t>(slash - name) : 0;
  // The walk below never sees a leading '/' or an empty last component.
  if (name[0] == '/' || (parentLength > 0 && name[parentLength - 1] == '/')) return failEntry(EINVAL);

  OpenDirectories& open = writer.directories;
  // Keep the directories that the last parent shares with this one.
  int kept = 0;
  while (kept < open.depth) {
    size_t end = open.ends[kept];
    if (end > parentLength || memcmp(open.parent, name, end) != 0 ||
        (end < parentLength && name[end] != '/')) {
      break;
    }
    ++kept;
  }
  // From the deepest kept one still open (openEntry may have closed some).
  while (kept > 0 && open.fds[kept - 1] < 0) --kept;
  while (open.depth > kept) {
    int fd = open.fds[--open.depth];
    if (fd >= 0) {
      close(fd);
      --open.openCount;
    }
  }

  size_t start = kept == 0 ? 0 : open.ends[kept - 1] + 1;
  memcpy(open.parent, name, parentLength);
  open.parent[parentLength] = '\0';
  while (start < parentLength) {
    const char* component = open.parent + start;
    const char* next = strchr(component, '/');
    size_t length = next != nullptr ? static_cast<size_t>(next - component) : strlen(component);
    if (!isOwnComponent(component, length)) return failEntry(EINVAL);
    if (open.depth == openDirectoryCapacity) return failEntry(ENAMETOOLONG);
    open.parent[start + length] = '\0';
    int at = open.depth == 0 ? topFd : open.fds[open.depth - 1];
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openEntry(writer, at, component, flags);
    if (fd < 0 && errno == ENOENT && (mkdirat(at, component, 0700) == 0 || errno == EEXIST)) {
      fd = openEntry(writer, at, component, flags);
    }
    if (fd < 0) return -1;
    if (next != nullptr) open.parent[start + length] = '/';
    // Over its share, the shallowest open one goes; the next entry that
    // needs it opens it again.
    if (open.openCount >= writer.keepOpen) {
      for (int i = 0; i < open.depth; ++i) {
        if (open.fds[i] < 0) continue;
        close(open.fds[i]);
        open.fds[i] = -1;
        --open.openCount;
        break;
      }
    }
    ++open.openCount;
    open.fds[open.depth] = fd;
    open.ends[open.depth] = start + length;
    ++open.depth;
    start += length + 1;
  }
  return open.depth == 0 ? topFd : open.fds[open.depth - 1];
}

// --- Writing entries, on whichever thread ---

// A parent that cannot be had: with names written once, an earlier file or
// link where a directory must be is damage.
static WriterFailure nameFailure() {
  if (namesOnce && (errno == ENOTDIR || errno == ELOOP)) return WriterFailure::decode;
  return WriterFailure::openForWriting;
}

void entrywriting::writeNamesOnce(bool once) { namesOnce = once; }

void entrywriting::beginEntryWriting(int directoryFd, const char* directory) {
  topFd = directoryFd;
  topPath = directory;
  mode_t mask = umask(0);
  umask(mask);
  // 0777 under this mask gives what chmod +x of a 0666 file would.
  executablesCreatedFinal = attachedformat::executableMode(0666 & ~mask) == (0777 & ~mask);
}

const char* entrywriting::topDirectoryPath() { return topPath; }

void useRoomTable(const stubformat::RoomRecord* table, uint64_t count) {
  roomTable = table;
  roomTableCount = count;
}

unsigned char entrywriting::writingFlags(unsigned char recordFlags, uint64_t entry) {
  unsigned char flags = recordFlags & (attachedformat::entryExecutable | attachedformat::entrySymlink);
  // The table is in entry order.
  uint64_t low = 0;
  uint64_t high = roomTableCount;
  while (low < high) {
    uint64_t middle = low + (high - low) / 2;
    if (roomTable[middle].entry < entry) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == roomTableCount || roomTable[low].entry != entry) return flags;
  if (roomTable[low].rooms & stubformat::interpreterRooms) flags |= fillInterpreterRoom;
  if (roomTable[low].rooms & stubformat::scriptRooms) flags |= fillScriptRoom;
  return flags;
}
bool entrywriting::executablesGetFinalMode() { return executablesCreatedFinal; }

WriterFailure entrywriting::createFile(EntryWriter& writer, const char* name, unsigned char flags, bool final) {
  const char* base;
  int parentFd = parentOf(writer, name, &base);
  if (parentFd < 0) return nameFailure();
  // Its headers (or first line) are read back to set the interpreter.
  constexpr unsigned char readBack = fillInterpreterRoom | fillScriptRoom;
  int access = (flags & readBack) ? O_RDWR : O_WRONLY;
  int flagsForNew = access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  mode_t mode = (flags & attachedformat::entryExecutable) && final ? 0777 : 0666;
  int fd = openEntry(writer, parentFd, base, flagsForNew, mode);
  // A later record of the same name replaces an earlier one; never a
  // directory, and never through a link.
  if (fd < 0 && errno == EEXIST && namesOnce) return WriterFailure::decode;
  if (fd < 0 && errno == EEXIST && unlinkat(parentFd, base, 0) == 0) {
    fd = openEntry(writer, parentFd, base, flagsForNew, mode);
  }
  if (fd < 0) return WriterFailure::openForWriting;
  writer.fileFd = fd;
  holdWrittenFile(parentFd, base, fd);
  return WriterFailure::none;
}

const char* entrywriting::firstScriptLineCut(const char* text) {
  for (const char* c = text; *c != '\0'; ++c) {
    if (attachedformat::scriptLineCut(*c) != nullptr) return c;
  }
  return nullptr;
}

void setRoomDirectory(const char* directory) { roomDirectory = directory; }

static const char* roomPath() { return roomDirectory != nullptr ? roomDirectory : topPath; }

// PT_INTERP's room, found through the headers just written: the name in it
// becomes roomPath(), '/', the name. Reads a few headers, never the contents.
static WriterFailure setInterpreter(int fd) {
  Elf64_Ehdr header;
  if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr)) {
    errno = ENOEXEC;
    return WriterFailure::unpack;
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    off_t at = static_cast<off_t>(header.e_phoff + uint64_t{i} * sizeof segment);
    if (pread(fd, &segment, sizeof segment, at) != static_cast<ssize_t>(sizeof segment)) {
      errno = ENOEXEC;
      return WriterFailure::unpack;
    }
    if (segment.p_type != PT_INTERP) continue;
    char room[pathCapacity];
    char name[pathCapacity];
    if (segment.p_filesz < 2 || segment.p_filesz > sizeof room ||
        pread(fd, name, segment.p_filesz, static_cast<off_t>(segment.p_offset)) !=
            static_cast<ssize_t>(segment.p_filesz) ||
        memchr(name, '\0', segment.p_filesz) == nullptr ||
        !attachedformat::roomNameStaysInside(name, strlen(name))) {
      errno = ENOEXEC;
      return WriterFailure::unpack;
    }
    const char* top = roomPath();
    if (top[0] != '/') return WriterFailure::roomPath;
    // The kernel wants the terminator within the room.
    if (strlen(top) + 1 + strlen(name) + 1 > segment.p_filesz) return WriterFailure::interpreterRoom;
    room[0] = '\0';
    appendBounded(room, top, sizeof room);
    appendCharBounded(room, '/', sizeof room);
    appendBounded(room, name, sizeof room);
    ssize_t length = static_cast<ssize_t>(strlen(room) + 1);
    if (pwrite(fd, room, static_cast<size_t>(length), static_cast<off_t>(segment.p_offset)) != length) {
      return WriterFailure::unpack;
    }
    return WriterFailure::none;
  }
  errno = ENOEXEC;
  return WriterFailure::unpack;
}

static bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The first line "#!<name>[ <arguments>]", padded with blanks to its
// newline, becomes "#!<roomPath()>/<name>[ <arguments>]", padded the same way.
static WriterFailure setScriptInterpreter(int fd) {
  char line[attachedformat::scriptLineLimit];
  char rewritten[attachedformat::scriptLineLimit];
  ssize_t got = pread(fd, line, sizeof line, 0);
  char* newline = got > 2 ? static_cast<char*>(memchr(line, '\n', static_cast<size_t>(got))) : nullptr;
  if (newline == nullptr || line[0] != '#' || line[1] != '!') {
    errno = ENOEXEC;
    return WriterFailure::unpack;
  }
  size_t length = static_cast<size_t>(newline - line) + 1;
  const char* name = line + 2;
  while (name < newline && isBlank(*name)) ++name;
  const char* nameEnd = name;
  while (nameEnd < newline && !isBlank(*nameEnd)) ++nameEnd;
  const char* arguments = nameEnd;
  while (arguments < newline && isBlank(*arguments)) ++arguments;
  const char* argumentsEnd = newline;
  while (argumentsEnd > arguments && (isBlank(argumentsEnd[-1]) || argumentsEnd[-1] == '\r')) --argumentsEnd;
  size_t nameLength = static_cast<size_t>(nameEnd - name);
  size_t argumentsLength = static_cast<size_t>(argumentsEnd - arguments);
  const char* top = roomPath();
  size_t topLength = strlen(top);
  size_t needed = 2 + topLength + 1 + nameLength + (argumentsLength > 0 ? 1 + argumentsLength : 0) + 1;
  if (!attachedformat::roomNameStaysInside(name, nameLength)) {
    errno = ENOEXEC;
    return WriterFailure::unpack;
  }
  if (top[0] != '/' || firstScriptLineCut(top) != nullptr) return WriterFailure::roomPath;
  if (needed > length) return WriterFailure::scriptLineRoom;
  size_t at = 0;
  rewritten[at++] = '#';
  rewritten[at++] = '!';
  memcpy(rewritten + at, top, topLength);
  at += topLength;
  rewritten[at++] = '/';
  memcpy(rewritten + at, name, nameLength);
  at += nameLength;
  if (argumentsLength > 0) {
    rewritten[at++] = ' ';
    memcpy(rewritten + at, arguments, argumentsLength);
    at += argumentsLength;
  }
  memset(rewritten + at, ' ', length - 1 - at);
  rewritten[length - 1] = '\n';
  if (pwrite(fd, rewritten, length, 0) != static_cast<ssize_t>(length)) return WriterFailure::unpack;
  return WriterFailure::none;
}

WriterFailure entrywriting::finishFile(int fd, unsigned char flags, bool modeLater) {
  if (flags & fillInterpreterRoom) {
    WriterFailure failure = setInterpreter(fd);
    if (failure != WriterFailure::none) return failure;
  }
  if (flags & fillScriptRoom) {
    WriterFailure failure = setScriptInterpreter(fd);
    if (failure != WriterFailure::none) return failure;
  }
  if (modeLater && (flags & attachedformat::entryExecutable)) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
      reportErrno("fstat", errno);
    } else if (fchmod(fd, attachedformat::executableMode(info.st_mode)) != 0) {
      reportErrno("fchmod", errno);
    }
  }
  return WriterFailure::none;
}

WriterFailure entrywriting::createLink(EntryWriter& writer, const char* name, const char* target) {
  const char* base;
  int parentFd = parentOf(writer, name, &base);
  if (parentFd < 0) return nameFailure();
  if (symlinkat(target, parentFd, base) == 0) return WriterFailure::none;
  // A later record of the same name replaces an earlier one.
  int error = errno;
  if (error == EEXIST && namesOnce) return WriterFailure::decode;
  if (error == EEXIST && unlinkat(parentFd, base, 0) == 0 && symlinkat(target, parentFd, base) == 0) {
    return WriterFailure::none;
  }
  errno = error;
  return WriterFailure::openForWriting;
}

void entrywriting::closeEntryWriter(EntryWriter& writer) {
  if (writer.fileFd >= 0) close(writer.fileFd);
  writer.fileFd = -1;
  OpenDirectories& open = writer.directories;
  while (open.depth > 0) {
    int fd = open.fds[--open.depth];
    if (fd >= 0) close(fd);
  }
  open.openCount = 0;
}

// --- The writer thread ---

static WriterFailure writeContents(const Step& step) {
  int fileFd = stepWriter.fileFd;
  iovec parts[piecePartCapacity];
  memcpy(parts, step.parts, sizeof parts);
  iovec* part = parts;
  for (int left = step.partCount; left > 0;) {
    ssize_t result = writev(fileFd, part, left);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return WriterFailure::unpack;
    size_t written = static_cast<size_t>(result);
    for (; left > 0 && written >= part->iov_len; --left, ++part) written -= part->iov_len;
    if (left > 0) {
      part->iov_base = static_cast<unsigned char*>(part->iov_base) + written;
      part->iov_len -= written;
    }
  }
  if (!step.lastPiece) return WriterFailure::none;
  WriterFailure failure = finishFile(fileFd, step.flags, !executablesCreatedFinal);
  if (failure != WriterFailure::none) return failure;
  int result = close(fileFd);
  stepWriter.fileFd = -1;
  return result != 0 ? WriterFailure::unpack : WriterFailure::none;
}

static WriterFailure perform(const Step& step) {
  if (step.kind == StepKind::link) return createLink(stepWriter, step.name, step.target);
  if (step.kind == StepKind::file) {
    WriterFailure failure = createFile(stepWriter, step.name, step.flags, executablesCreatedFinal);
    if (failure != WriterFailure::none) return failure;
  }
  return writeContents(step);
}

// Does the steps in order until asked to stop or one fails; a failure is
// left for the reading thread to report.
static void* writeEntries(void*) {
  Writer& w = writer;
  pthread_mutex_lock(&w.lock);
  for (;;) {
    while (!w.stopRequested && (w.done == w.queued || w.failure != WriterFailure::none)) {
      w.writerWaiting = true;
      pthread_cond_wait(&w.changed, &w.lock);
      w.writerWaiting = false;
    }
    if (w.stopRequested) break;
    const Step& step = w.steps[w.done % stepCapacity];
    pthread_mutex_unlock(&w.lock);
    WriterFailure failure = perform(step);
    int error = errno;
    pthread_mutex_lock(&w.lock);
    if (failure != WriterFailure::none) {
      w.failure = failure;
      w.failureErrno = error;
      w.failedStep = w.done + 1;
    } else {
      ++w.done;
      w.textReleased = step.textEnd;
    }
    // Woken only when it can go on: one wake-up per wait, not per step.
    if (w.readerWaiting && (w.done >= w.readerNeeds || w.failure != WriterFailure::none)) {
      pthread_cond_signal(&w.changed);
    }
  }
  pthread_mutex_unlock(&w.lock);
  return nullptr;
}

// --- The reading thread's side ---

// false when it cannot start (the stack is static: a limit on processes):
// the reading thread then does every step itself, as for a small payload.
static bool startWriter() {
  Writer& w = writer;
  w.queued = w.done = 0;
  w.stopRequested = false;
  w.failure = WriterFailure::none;
  memset(w.lastStepOfBlock, 0, sizeof w.lastStepOfBlock);
  // Signals are the reading thread's.
  w.running = startQuietThread(&w.thread, writeEntries, writerStack, sizeof writerStack);
  return w.running;
}

// Waits under the lock until the writer has done doneAtLeast steps or has
// failed.
static void waitForWriter(uint64_t doneAtLeast) {
  Writer& w = writer;
  while (w.done < doneAtLeast && w.failure == WriterFailure::none) {
    w.readerWaiting = true;
    w.readerNeeds = doneAtLeast;
    pthread_cond_wait(&w.changed, &w.lock);
    w.readerWaiting = false;
  }
}

void abandonExtraction() {
  Writer& w = writer;
  if (w.running) {
    pthread_mutex_lock(&w.lock);
    w.stopRequested = true;
    pthread_cond_signal(&w.changed);
    pthread_mutex_unlock(&w.lock);
    pthread_join(w.thread, nullptr);
    w.running = false;
  }
  payloadStreamHooks = {};
  closeEntryWriter(stepWriter);
  stopFrameWorkers();
}

// Reports the writer's failure as the unpacking on one thread did, once the
// writer has stopped. Returns when it has not failed.
static void reportWriterFailure() {
  Writer& w = writer;
  pthread_mutex_lock(&w.lock);
  WriterFailure failure = w.failure;
  int error = w.failureErrno;
  const Step& step = w.steps[(w.failedStep - 1) % stepCapacity];
  pthread_mutex_unlock(&w.lock);
  if (failure == WriterFailure::none) return;
  abandonExtraction();
  reportEntryFailure(failure, error, step.name);
}

void entrywriting::reportEntryFailure(WriterFailure failure, int error, const char* name) {
  if (failure == WriterFailure::decode) failPlain("Error, couldn't decode attached data.");
  if (failure == WriterFailure::memory) failPlain("Error, couldn't allocate memory.");
  if (failure == WriterFailure::textTooLong) {
    runFailureCleanup();
    fprintf(stderr, "Error, attached data holds a name or link target longer than %zu bytes.\n",
            attachedformat::maxEntryTextLength);
    exit(2);
  }
  if (failure == WriterFailure::unpack) {
    errno = error;
    failUnpack();
  }
  entryPath[0] = '\0';
  appendBounded(entryPath, topPath, pathCapacity);
  appendCharBounded(entryPath, '/', pathCapacity);
  appendBounded(entryPath, name, pathCapacity);
  if (failure == WriterFailure::interpreterRoom) {
    runFailureCleanup();
    fprintf(stderr, "Error, the extraction directory's path is too long for the program interpreter of %s.\n",
            entryPath);
    exit(2);
  }
  if (failure == WriterFailure::roomPath) {
    runFailureCleanup();
    fprintf(stderr, "Error, the extraction directory's path, written into %s, would name another file to the kernel.\n",
            entryPath);
    exit(2);
  }
  if (failure == WriterFailure::scriptLineRoom) {
    runFailureCleanup();
    fprintf(stderr, "Error, the extraction directory's path is too long for the #! line of %s (the kernel reads %zu bytes of it).\n",
            entryPath, attachedformat::scriptLineLimit);
    exit(2);
  }
  errno = error;
  failOpenForWriting(entryPath);
}

// Lets the writer finish what is queued, so that an earlier entry's failure
// is reported before a later one's, then stops it.
static void finishWriting() {
  Writer& w = writer;
  if (w.running) {
    pthread_mutex_lock(&w.lock);
    waitForWriter(w.queued);
    pthread_mutex_unlock(&w.lock);
    reportWriterFailure();
  }
  abandonExtraction();
}

// The block to decode into next: the lowest-numbered one that the writer is
// done with, so that decoding keeps going round the few blocks still in the
// cache while the writer keeps up; when it falls behind, the one it frees
// first.
static unsigned nextFreeBlock(unsigned current) {
  Writer& w = writer;
  pthread_mutex_lock(&w.lock);
  unsigned chosen = current;
  for (unsigned block = 0; block < payloadBlockCount; ++block) {
    if (block == current) continue;
    if (w.lastStepOfBlock[block] <= w.done) {
      chosen = block;
      break;
    }
    if (chosen == current || w.lastStepOfBlock[block] < w.lastStepOfBlock[chosen]) chosen = block;
  }
  waitForWriter(w.lastStepOfBlock[chosen]);
  bool failed = w.failure != WriterFailure::none;
  pthread_mutex_unlock(&w.lock);
  if (failed) reportWriterFailure();
  return chosen;
}

// Waits until the writer no longer uses the text ring before offset.
static void waitForText(uint64_t offset) {
  Writer& w = writer;
  pthread_mutex_lock(&w.lock);
  if (w.textReleased < offset) {
    // The first queued step that reaches it, or all of them.
    uint64_t needed = w.queued;
    for (uint64_t step = w.done + 1; step <= w.queued; ++step) {
      if (w.steps[(step - 1) % stepCapacity].textEnd >= offset) {
        needed = step;
        break;
      }
    }
    waitForWriter(needed);
  }
  bool failed = w.failure != WriterFailure::none;
  pthread_mutex_unlock(&w.lock);
  if (failed) reportWriterFailure();
}

// A copy of text, with its end, in the text ring for the step being filled.
static const char* keepText(const char* text) {
  Writer& w = writer;
  uint64_t size = strlen(text) + 1;
  uint64_t start = w.textQueued;
  // Whole, never across the ring's end.
  if (start % textCapacity + size > textCapacity) start += textCapacity - start % textCapacity;
  uint64_t end = start + size;
  if (end > textCapacity && w.running) waitForText(end - textCapacity);
  char* kept = textRing + start % textCapacity;
  memcpy(kept, text, size);
  w.textQueued = end;
  return kept;
}

// A free step to fill; queue() hands it over.
static Step& nextStep() {
  Writer& w = writer;
  pthread_mutex_lock(&w.lock);
  // A full ring waits until half of it is free, so that reader and writer
  // do not hand over every single step.
  if (w.queued - w.done == stepCapacity) waitForWriter(w.queued - stepCapacity / 2);
  bool failed = w.failure != WriterFailure::none;
  pthread_mutex_unlock(&w.lock);
  if (failed) reportWriterFailure();
  return w.steps[w.queued % stepCapacity];
}

// Without a writer thread: the step is done here, and a failure reported at
// once, as the thread's would be at the next check.
static void performHere() {
  Writer& w = writer;
  const Step& step = w.steps[w.queued++ % stepCapacity];
  WriterFailure failure = perform(step);
  if (failure == WriterFailure::none) {
    ++w.done;
    return;
  }
  w.failure = failure;
  w.failureErrno = errno;
  w.failedStep = w.queued;
  reportWriterFailure();
}

// Hands the step over; blocks[0..blockCount) hold its bytes.
static void queue(Step& step, const unsigned* blocks, int blockCount) {
  Writer& w = writer;
  step.textEnd = w.textQueued;
  if (!w.running) return performHere();
  pthread_mutex_lock(&w.lock);
  ++w.queued;
  for (int i = 0; i < blockCount; ++i) w.lastStepOfBlock[blocks[i]] = w.queued;
  bool wake = w.writerWaiting;
  pthread_mutex_unlock(&w.lock);
  // After the unlock, so that the writer does not wake into a held lock; a
  // wake-up it no longer needs only makes it check again.
  if (wake) pthread_cond_signal(&w.changed);
}

// Reads a zero-terminated name or link target into entryName.
static void readEntryText() {
  for (size_t length = 0; length < entryNameCapacity; ++length) {
    readPayloadBytes(entryName + length, 1);
    if (entryName[length] == '\0') return;
  }
  finishWriting();
  reportEntryFailure(WriterFailure::textTooLong, 0, "");
}

static uint64_t readSize() {
  unsigned char bytes[attachedformat::entrySizeBytes];
  readPayloadBytes(bytes, sizeof bytes);
  return attachedformat::readEntrySize(bytes);
}

// A check point with the writer's failure, if it has one, reported first:
// on one thread that failure would have ended the run before.
static void runCheckPoint() {
  Writer& w = writer;
  pthread_mutex_lock(&w.lock);
  bool failed = w.failure != WriterFailure::none;
  pthread_mutex_unlock(&w.lock);
  if (failed) reportWriterFailure();
  checkPoint();
}

static void queueLink(const char* name) {
  readEntryText();
  Step& step = nextStep();
  step.kind = StepKind::link;
  step.name = keepText(name);
  step.target = keepText(entryName);
  queue(step, nullptr, 0);
}

static void queueRegularFile(uint64_t entry, const char* name, unsigned char flags) {
  uint64_t remaining = readSize();
  checkFileContents(entry, name, remaining);
  StepKind kind = StepKind::file;
  do {
    iovec parts[piecePartCapacity];
    unsigned blocks[piecePartCapacity];
    int partCount = 0;
    // Files start block-aligned, so every piece but the last is one block.
    uint64_t wanted = remaining < payloadBlockSize ? remaining : payloadBlockSize;
    while (wanted > 0 && partCount < piecePartCapacity) {
      // A request waits for at most one chunk; the chunks of one block
      // still make one part, written with one call.
      runCheckPoint();
      uint64_t length;
      unsigned block;
      const unsigned char* bytes =
          takePayloadBytes(wanted < checkPointChunk ? wanted : checkPointChunk, &length, &block);
      iovec* last = partCount > 0 ? &parts[partCount - 1] : nullptr;
      if (last != nullptr && blocks[partCount - 1] == block &&
          static_cast<unsigned char*>(last->iov_base) + last->iov_len == bytes) {
        last->iov_len += length;
      } else {
        blocks[partCount] = block;
        parts[partCount++] = {const_cast<unsigned char*>(bytes), length};
      }
      wanted -= length;
      remaining -= length;
    }
    Step& step = nextStep();
    step.kind = kind;
    step.flags = flags;
    step.lastPiece = remaining == 0;
    step.partCount = partCount;
    memcpy(step.parts, parts, sizeof parts);
    if (kind == StepKind::file) step.name = keepText(name);
    queue(step, blocks, partCount);
    kind = StepKind::contents;
  } while (remaining > 0);
}

static void failDecodeAfterWriting() { finishWriting(); }

const char* extractPayload(int directoryFd, const char* directory, void (*checkPointBetweenWrites)()) {
  beginEntryWriting(directoryFd, directory);
  checkPoint = checkPointBetweenWrites;
  const unsigned char* frames = static_cast<const unsigned char*>(payloadStream.input.src);
  writeNamesOnce(startsWithFrameIndex(frames, payloadStream.input.size));
  if (const char* program = unpackFramesSideBySide(directoryFd, checkPoint)) return program;
  writer.queued = writer.done = 0;
  writer.textQueued = writer.textReleased = 0;
  writer.failure = WriterFailure::none;
  // Within one block nothing can overlap: the block is decoded whole before
  // its first write, so a thread would only add its start and hand-overs.
  unsigned long long size = payloadContentSize(static_cast<const unsigned char*>(payloadStream.input.src),
                                              payloadStream.input.size);
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size > payloadBlockSize) {
    // A tree worth a thread is also worth holding its files for the removal.
    startHoldingFiles(directoryFd);
    if (startWriter()) {
      streamPayloadBlocks();
      payloadStreamHooks = {nextFreeBlock, failDecodeAfterWriting};
    }
  }
  static char name[entryNameCapacity];
  name[0] = '\0';
  for (uint64_t entry = 0;; ++entry) {
    runCheckPoint();
    checkRecordStart(entry);
    readEntryText();
    if (entryName[0] == '\0') {
      checkIndexEnd();
      break;
    }
    memcpy(name, entryName, sizeof name);

    // For messages and the program's path; the writes go through topFd.
    if (strlen(directory) + 1 + strlen(name) >= pathCapacity) {
      // Reported after every entry before it, as on one thread.
      finishWriting();
      errno = ENAMETOOLONG;
      failUnpack();
    }
    if (childProgramPath[0] == '\0') {
      appendBounded(childProgramPath, directory, pathCapacity);
      appendCharBounded(childProgramPath, '/', pathCapacity);
      appendBounded(childProgramPath, name, pathCapacity);
    }

    unsigned char flags;
    readPayloadBytes(&flags, 1);
    flags = writingFlags(flags, entry);
    if (attachedformat::entryIsLink(flags)) {
      queueLink(name);
    } else {
      queueRegularFile(entry, name, flags);
    }
  }
  finishWriting();
  // The queue is done with; it need not stay resident while the program runs.
  dropWholePages(textRing, textRing + textCapacity);
  dropWholePages(writer.steps, writer.steps + stepCapacity);
  return childProgramPath;
}
