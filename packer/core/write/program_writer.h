// Makes a packed program from the stub by writing into a copy of it: the
// attached data and a metadata record in a new read-only segment, the
// descriptor's fields, one more program header and section header. No other
// program runs. See docs/stub.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "attached_format.h"
#include "output_file.h"
#include "program_metadata.h"

namespace vandolin {

using attachedformat::defaultExtractionSpec;

// The stub for machine (EM_X86_64, EM_AARCH64) beside the packer:
// <dir>/lib/vandolin/stub-<machine> or <dir>/../lib/vandolin/stub-<machine>,
// where <dir> holds this executable; for x86_64 also the first name, stub.
std::string findStub(uint16_t machine);

// The descriptor's records of variables: "NAME=VALUE" and a zero byte each,
// then an empty one. Throws Failure when they do not fit its room.
std::string environmentRecords(const std::vector<std::string>& variables);

class ProgramWriter {
 public:
  // Reads and checks the stub; throws Failure, one line, when it is damaged
  // or no vandolin stub, or when spec does not fit.
  // With expectedMachine, a stub of another machine is refused.
  ProgramWriter(const std::string& stubPath, const std::string& spec,
                std::optional<uint16_t> expectedMachine = std::nullopt);

  // Where the attached data goes in the output file; a multiple of 16.
  uint64_t dataOffset() const { return dataOffset_; }

  // Call once the attached data, length bytes, is in output at dataOffset():
  // writes everything else around it. metadata's SHA-256, spec and address
  // are filled in here; for a kept tree (treeFlags), the manifest is written
  // after the data and the tree name, given as the program's name, gets the
  // hash appended.
  void finish(OutputFile& output, uint64_t length, ProgramMetadata metadata);

 private:
  std::string stub_;  // the stub's bytes, up to its section header table
  std::string spec_;
  std::string sectionNames_;  // the stub's, with the new section's name added
  std::string sectionHeaders_;
  uint64_t segmentOffset_ = 0;
  uint64_t segmentAddress_ = 0;
  uint64_t pageSize_ = 4096;
  uint64_t recordSize_ = 0;
  uint64_t dataOffset_ = 0;
  size_t stubSection_ = 0;
  uint64_t descriptorOffset_ = 0;
  uint64_t descriptorAddress_ = 0;
};

}  // namespace vandolin
