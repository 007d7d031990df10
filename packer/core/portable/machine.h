// The machines programs are packed for, and which one a tree is for: the
// stub, the ELF files of the tree and the libraries --portable carries
// must all be of one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vandolin {

struct ScannedTree;

// EM_X86_64 or EM_AARCH64.
using Machine = uint16_t;

// "x86_64" and "aarch64"; nullopt for any other name.
std::optional<Machine> machineByName(const std::string& name);
// "x86_64", "aarch64", or "machine <number>".
std::string machineName(Machine machine);
// The machine the packer runs on.
Machine packingMachine();

// The machine whose ELF files the packer reads as its own (elfKind's
// native) while it packs: the packing machine's until set.
Machine targetMachine();
void setTargetMachine(Machine machine);

struct MachineChoice {
  Machine machine;
  std::vector<std::string> warnings;  // ELF data files of another machine
};

// The main program's machine when it is an ELF file (an explicit choice
// must agree), else the explicit one, else the packing machine's. Throws
// Failure, one line naming the first, for an executable or shared object
// of the tree that is of another machine (or class); other ELF files of
// another machine give warnings.
MachineChoice chooseMachine(const ScannedTree& tree, std::optional<Machine> requested);

}  // namespace vandolin
