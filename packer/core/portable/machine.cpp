/*
 * Decides which machine's programs are packed and holds that decision for the whole process.
 * chooseMachine() reads the ELF headers in the tree and returns a choice, but does not store it;
 * setTargetMachine() does, and targetMachine() hands it out. The setter therefore has to run
 * before code that depends on the target, and as the value is a plain global without a lock,
 * before other threads read it.
 */
#include "machine.h"

#include <elf.h>
#include <unistd.h>

#include <cstring>

#include "content_source.h"
#include "descriptor.h"
#include "failure.h"
#include "tree_scan.h"

namespace vandolin {

namespace {

#if defined(__aarch64__)
constexpr Machine ownMachine = EM_AARCH64;
#else
constexpr Machine ownMachine = EM_X86_64;
#endif

// Until setTargetMachine() is called, the target is the machine the packer was built for.
Machine chosenMachine = ownMachine;

struct Head {
  bool elf = false;
  bool ours = false;  // 64-bit little-endian of a machine we pack for
  Machine machine = 0;
  uint16_t type = 0;
};

Head headOf(const ScannedTree& tree, const TreeEntry& entry) {
  Head head;
  if (entry.symlink || entry.size < EI_NIDENT) return head;
  Descriptor fd = openScannedFile(tree, entry);
  Elf64_Ehdr header{};
  ssize_t got = pread(fd.get(), &header, sizeof header, 0);
  if (got < EI_NIDENT || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return head;
  head.elf = true;
  // The magic is there but the header is cut short: elf stays true with machine 0, so
  // chooseMachine() treats the file as foreign, not as plain data.
  if (got < static_cast<ssize_t>(sizeof header)) return head;
  head.machine = header.e_machine;
  head.type = header.e_type;
  head.ours = header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
              (header.e_machine == EM_X86_64 || header.e_machine == EM_AARCH64);
  return head;
}

std::string describe(const Head& head) {
  if (!head.ours && head.machine != EM_X86_64 && head.machine != EM_AARCH64) {
    return head.machine == 0 ? "another kind of ELF file" : machineName(head.machine);
  }
  // Here class or byte order rules the file out; the bare machine name would read like a supported
  // one.
  return head.ours ? machineName(head.machine) : "32-bit or big-endian " + machineName(head.machine);
}

}  // namespace

std::optional<Machine> machineByName(const std::string& name) {
  if (name == "x86_64") return EM_X86_64;
  if (name == "aarch64") return EM_AARCH64;
  return std::nullopt;
}

std::string machineName(Machine machine) {
  if (machine == EM_X86_64) return "x86_64";
  if (machine == EM_AARCH64) return "aarch64";
  return "machine " + std::to_string(machine);
}

Machine packingMachine() { return ownMachine; }

Machine targetMachine() { return chosenMachine; }

void setTargetMachine(Machine machine) { chosenMachine = machine; }

MachineChoice chooseMachine(const ScannedTree& tree, std::optional<Machine> requested) {
  // The main program's ELF header, if it has one, decides. For anything else, such as a script,
  // the requested machine holds, or else the packer's own.
  MachineChoice choice{requested.value_or(ownMachine), {}};
  if (!tree.entries.empty()) {
    const TreeEntry& main = tree.entries.front();
    Head head = headOf(tree, main);
    if (head.elf) {
      if (!head.ours) {
        throw Failure(printable(main.name) + ": the main program is an ELF file for " + describe(head) +
                      "; vandolin packs programs for x86_64 and aarch64");
      }
      // A request can only confirm an ELF main program's machine, not override it.
      if (requested && *requested != head.machine) {
        throw Failure(printable(main.name) + ": the main program is for " + machineName(head.machine) +
                      ", not for " + machineName(*requested) + " as --arch says");
      }
      choice.machine = head.machine;
    }
  }
  for (const TreeEntry& entry : tree.entries) {
    if (entry.symlink || (entry.source && !entry.source->outsidePath.empty())) continue;
    Head head = headOf(tree, entry);
    // The main program passes through this loop too; as an ELF file it matches, since the choice
    // was taken from it.
    if (!head.elf || (head.ours && head.machine == choice.machine)) continue;
    std::string line = printable(entry.name) + ": an ELF file for " + describe(head) + " in a tree for " +
                       machineName(choice.machine);
    // Code that would be run or loaded cannot be; any other ELF file may
    // be data the program reads.
    if (entry.executable || head.type == ET_DYN || head.type == ET_EXEC) {
      throw Failure(line + "; pack a tree of one machine");
    }
    // Reached, for example, by an object file (ET_REL) without the executable bit.
    choice.warnings.push_back(line);
  }
  return choice;
}

}  // namespace vandolin
