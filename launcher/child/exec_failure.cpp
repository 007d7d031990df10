#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "child_state.h"

namespace {

// Written with one write: the child runs after a fork, where stdio's locks
// may be held by a thread that no longer exists.
void say(const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// The interpreter named in a "#!" line, into interpreter; false without one.
bool scriptInterpreter(const char* head, size_t length, char* interpreter, size_t capacity) {
  if (length < 2 || head[0] != '#' || head[1] != '!') return false;
  size_t at = 2;
  while (at < length && (head[at] == ' ' || head[at] == '\t')) ++at;
  size_t used = 0;
  while (at < length && head[at] != ' ' && head[at] != '\t' && head[at] != '\n' && used + 1 < capacity) {
    interpreter[used++] = head[at++];
  }
  interpreter[used] = '\0';
  return used > 0;
}

// The program interpreter an ELF file asks for, into interpreter; false
// when it names none (a static program) or cannot be read.
bool elfInterpreter(int fd, const Elf64_Ehdr& header, char* interpreter, size_t capacity) {
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    off_t at = static_cast<off_t>(header.e_phoff + static_cast<uint64_t>(i) * sizeof segment);
    if (pread(fd, &segment, sizeof segment, at) != static_cast<ssize_t>(sizeof segment)) return false;
    if (segment.p_type != PT_INTERP) continue;
    size_t length = segment.p_filesz < capacity ? segment.p_filesz : capacity - 1;
    ssize_t got = pread(fd, interpreter, length, static_cast<off_t>(segment.p_offset));
    if (got <= 0) return false;
    interpreter[got] = '\0';
    return interpreter[0] != '\0';
  }
  return false;
}

}  // namespace

void explainExecFailure(const char* program, int error) {
  char line[1024 + 2 * 4096];
  char interpreter[4096];
  if (program[0] == '\0') {
    say("Error, the packed application holds no main program.\n");
    return;
  }
  if (error == EACCES) {
    snprintf(line, sizeof line,
             "Error, '%s' may not be run: it is not executable, or its file system forbids programs.\n", program);
    say(line);
    return;
  }
  int fd = open(program, O_RDONLY | O_CLOEXEC);
  char head[256];
  ssize_t got = fd >= 0 ? pread(fd, head, sizeof head, 0) : -1;
  if (got > 0 && scriptInterpreter(head, static_cast<size_t>(got), interpreter, sizeof interpreter)) {
    if (access(interpreter, F_OK) != 0) {
      snprintf(line, sizeof line, "Error, '%s' names the interpreter '%s' in its '#!' line, which does not exist.\n",
               program, interpreter);
    } else {
      snprintf(line, sizeof line, "Error, '%s' names the interpreter '%s' in its '#!' line, which cannot run it.\n",
               program, interpreter);
    }
  } else if (got >= static_cast<ssize_t>(sizeof(Elf64_Ehdr)) && memcmp(head, ELFMAG, SELFMAG) == 0) {
    Elf64_Ehdr header;
    memcpy(&header, head, sizeof header);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_machine != EM_X86_64) {
      snprintf(line, sizeof line, "Error, '%s' is a program for another kind of machine.\n", program);
    } else if (elfInterpreter(fd, header, interpreter, sizeof interpreter) && access(interpreter, F_OK) != 0) {
      snprintf(line, sizeof line, "Error, '%s' needs the program interpreter '%s', which does not exist.\n", program,
               interpreter);
    } else {
      snprintf(line, sizeof line, "Error, '%s' could not be started: %s.\n", program, strerror(error));
    }
  } else if (error == ENOEXEC) {
    snprintf(line, sizeof line, "Error, '%s' has no '#!' line and is no program for this machine.\n", program);
  } else {
    snprintf(line, sizeof line, "Error, '%s' could not be started: %s.\n", program, strerror(error));
  }
  if (fd >= 0) close(fd);
  say(line);
}
