// Finds the attached data in a packed program, or takes a raw attached-data
// file, without ever running anything; container_reader.h reads its entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attached_codec.h"
#include "container_reader.h"
#include "mapped_file.h"
#include "program_metadata.h"

namespace vandolin {

struct LocatedData {
  std::string_view container;                // header, frame, trailer
  std::optional<std::string> extractionSpec;  // packed programs only
  std::optional<ProgramMetadata> metadata;    // packed programs only
  // The files whose rooms a run fills (packed programs only), in entry order.
  std::vector<stubformat::RoomRecord> rooms;
  uint16_t machine = 0;  // the program's ELF machine (packed programs only)
};

// A packed program (ELF, through its program headers, so a stripped one
// too) or a raw attached-data file (starts with "ZQV"). Throws Failure when
// neither fits, or when the SHA-256 of a program's attached data differs from
// the one recorded.
LocatedData locateAttachedData(std::string_view file);

}  // namespace vandolin
