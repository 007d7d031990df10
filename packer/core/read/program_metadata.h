// The record the packer writes in front of the attached data, in the same
// read-only segment: what `list` shows about how a program was made, found
// through the program headers, so it survives strip. The launcher never
// reads it.
//
// Layout, little-endian: "VDLMETA1", record size (the attached data follows
// it; a multiple of 16), the descriptor's address, the packer's version (24
// bytes, zero padded), zstd level and window log (4 bytes each, 0 when
// unknown), decoded size, entry count (0 when unknown), SHA-256 of the
// attached data (32 bytes), the extraction spec's length (4 bytes) and text,
// then the kept-tree flags and keep days (4 bytes each, stub_format.h) and
// the tree name (treeNameCapacity bytes, zero padded), zero padding. A
// record without the last three (an older packer's) means no kept tree.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stub_format.h"

namespace vandolin {

using Sha256 = std::array<unsigned char, 32>;

struct ProgramMetadata {
  std::string packerVersion;
  int zstdLevel = 0;
  int windowLog = 0;
  uint64_t decodedSize = 0;
  uint64_t entryCount = 0;
  Sha256 sha256{};
  std::string extractionSpec;
  uint64_t descriptorAddress = 0;
  uint32_t treeFlags = 0;  // stubformat::keepTree, verifyContents
  // The descriptor's room flags (stubformat::roomsCounted and the kinds of
  // rooms the tree holds); not part of the record. 0 when unknown (link).
  uint32_t roomFlags = 0;
  // The table of rooms (stub_format.h), in entry order; not part of the
  // record either. The descriptor's room flags gain its kinds.
  std::vector<stubformat::RoomRecord> rooms;
  uint32_t keepDays = 0;
  std::string treeName;
  // The variables the launcher sets for the program, "NAME=VALUE" each
  // (pack --env); in the descriptor, not part of the record.
  std::vector<std::string> environment;
};

inline constexpr std::string_view metadataMagic = "VDLMETA1";

// The record's size for a spec of this length, padding included.
uint64_t metadataRecordSize(size_t specLength);
std::string encodeMetadata(const ProgramMetadata& metadata);
// nullopt when bytes do not begin with the magic; throws Failure when the
// record that does is damaged. recordSize receives the record's own size.
std::optional<ProgramMetadata> decodeMetadata(std::string_view bytes, uint64_t& recordSize);

std::string hexText(const Sha256& digest);

// SHA-256 in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void update(std::string_view bytes);
  Sha256 digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256 sha256Of(std::string_view bytes);

}  // namespace vandolin
