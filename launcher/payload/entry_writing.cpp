// The one place that creates the run's directories, files and links, and
// applies the name rules: every write goes through directory descriptors
// opened without following links, below the run's directory.
#include "entry_writing.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "extraction_directory.h"
#include "payload.h"
#include "support.h"
#include "launcher_messages.h"

using namespace entrywriting;

namespace {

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
// The program's table of rooms; read by every writing thread.
const stubformat::RoomRecord* roomTable;
uint64_t roomTableCount;

// For messages.
char entryPath[pathCapacity];
// The program to run, the first record, below the run's directory.
char childProgramPath[pathCapacity];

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
  clearProgramPath();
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
void entrywriting::setProgramPath(const char* name) {
  childProgramPath[0] = '\0';
  appendBounded(childProgramPath, topPath, pathCapacity);
  appendCharBounded(childProgramPath, '/', pathCapacity);
  appendBounded(childProgramPath, name, pathCapacity);
}

void entrywriting::clearProgramPath() { childProgramPath[0] = '\0'; }
const char* entrywriting::programPath() { return childProgramPath; }

void entrywriting::reportEntryFailure(WriterFailure failure, int error, const char* name) {
  if (failure == WriterFailure::decode) failPlain(launchermessages::decodeFailure);
  if (failure == WriterFailure::memory) failPlain(launchermessages::memoryFailure);
  if (failure == WriterFailure::textTooLong) {
    failLine(launchermessages::textTooLong, attachedformat::maxEntryTextLength);
  }
  if (failure == WriterFailure::unpack) {
    errno = error;
    failUnpack();
  }
  entryPath[0] = '\0';
  appendBounded(entryPath, topPath, pathCapacity);
  appendCharBounded(entryPath, '/', pathCapacity);
  appendBounded(entryPath, name, pathCapacity);
  if (failure == WriterFailure::interpreterRoom) failLine(launchermessages::interpreterRoomTooSmall, entryPath);
  if (failure == WriterFailure::roomPath) failLine(launchermessages::roomPathNamesAnother, entryPath);
  if (failure == WriterFailure::scriptLineRoom) {
    failLine(launchermessages::scriptLineRoomTooSmall, entryPath, attachedformat::scriptLineLimit);
  }
  errno = error;
  failOpenForWriting(entryPath);
}
