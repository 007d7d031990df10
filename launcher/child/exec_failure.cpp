#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "child_state.h"
#include "launcher_messages.h"

// The machine the launcher itself was built for: a program of another one
// fails to start for that reason, not for its interpreter.
#if defined(__aarch64__)
static constexpr int ownMachine = EM_AARCH64;
#else
static constexpr int ownMachine = EM_X86_64;
#endif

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

// The error the kernel gives when it opens path alone to execute it (no
// execute permission, a noexec mount, ETXTBSY while a process has the file
// open for writing), or 0 when it would open it. The kernel reads the
// argument vector only after that open and before anything of this process
// is replaced, so one it cannot read ends the attempt there with EFAULT.
int refusalToExecute(const char* path) {
  const auto unreadable = reinterpret_cast<char* const*>(~uintptr_t{0} & ~uintptr_t{4095});
  syscall(SYS_execve, path, unreadable, nullptr);
  return errno == EFAULT ? 0 : errno;
}

// What keeps a file itself from being opened for executing, worded to follow
// its path or "which"; nullptr for an error that is not about one file.
const char* ownRefusal(int error) {
  if (error == EACCES) return "may not be run: it is not executable, or its file system forbids programs";
  if (error == ETXTBSY) return "cannot run while another process has it open for writing";
  return nullptr;
}

// Into line, the cause of error for a program that opens for executing by
// itself: an interpreter its "#!" line or its ELF header names, or what the
// file is. false where no cause can be named truly; refusal: ownRefusal's.
bool describeCause(const char* program, int error, const char* refusal, char* line, size_t capacity) {
  char interpreter[4096];
  char head[256];
  int fd = open(program, O_RDONLY | O_CLOEXEC);
  ssize_t got = fd >= 0 ? pread(fd, head, sizeof head, 0) : -1;
  bool script = got > 0 && scriptInterpreter(head, static_cast<size_t>(got), interpreter, sizeof interpreter);
  bool elf = !script && got >= static_cast<ssize_t>(sizeof(Elf64_Ehdr)) && memcmp(head, ELFMAG, SELFMAG) == 0;
  Elf64_Ehdr header = {};
  if (elf) memcpy(&header, head, sizeof header);
  bool foreign = elf && (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_machine != ownMachine);
  bool loaded = elf && !foreign && elfInterpreter(fd, header, interpreter, sizeof interpreter);
  if (fd >= 0) close(fd);

  if (script || loaded) {
    // "names the interpreter 'I' in its '#!' line" or "needs the program
    // interpreter 'I'", then what is wrong with it.
    const char* role = script ? "names the interpreter" : "needs the program interpreter";
    const char* place = script ? " in its '#!' line" : "";
    const char* wrong = nullptr;
    bool sure = true;
    if (error == ENOENT && access(interpreter, F_OK) != 0) {
      wrong = "does not exist";
    } else if (refusal != nullptr) {
      wrong = refusal;
      sure = refusalToExecute(interpreter) == error;
    } else if (script && (error == ENOEXEC || error == ENOENT || error == ELOOP)) {
      wrong = "cannot run it";
    }
    if (wrong != nullptr) {
      snprintf(line, capacity, launchermessages::interpreterWrong, program, role, interpreter, place, wrong);
      return sure;
    }
  } else if (foreign && error == ENOEXEC) {
    snprintf(line, capacity, launchermessages::foreignMachine, program);
    return true;
  } else if (!elf && error == ENOEXEC) {
    snprintf(line, capacity, launchermessages::noProgramNoScript, program);
    return true;
  }
  // A refusal that neither the program's file nor its interpreter gave by
  // itself came from somewhere this cannot see.
  snprintf(line, capacity, launchermessages::notStarted, program, strerror(error));
  return refusal == nullptr;
}

}  // namespace

void explainExecFailure(const char* program, int error) {
  if (program[0] == '\0') {
    say(launchermessages::noMainProgram);
    return;
  }
  char line[1024 + 2 * 4096];
  // The error may come from the program's own file or from an interpreter
  // the kernel opened after it.
  const char* refusal = ownRefusal(error);
  if (refusal != nullptr && refusalToExecute(program) == error) {
    snprintf(line, sizeof line, launchermessages::programRefused, program, refusal);
    say(line);
  } else if (describeCause(program, error, refusal, line, sizeof line)) {
    say(line);
  }
}
