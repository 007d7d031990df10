// The packer's commands, as the command line hands them over.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "attached_format.h"
#include "container_writer.h"

namespace vandolin {

// Chosen by measurement; see the help text of pack.
inline constexpr int defaultLevel = 19;
inline constexpr int defaultWindowLog = 23;
using attachedformat::maxWindowLog;
// How long a kept tree may stay unused before a sweep removes it.
inline constexpr uint32_t defaultKeepDays = 7;

struct PackOptions {
  std::string appDir;
  std::string output;
  std::optional<std::string> mainName;
  std::vector<std::string> excludes;
  std::string extractionSpec;
  CompressionSettings compression{defaultLevel, defaultWindowLog};
  bool quiet = false;
  // stubformat::keepTree (and verifyContents): the program keeps its
  // extracted tree between runs.
  uint32_t treeFlags = 0;
  uint32_t keepDays = defaultKeepDays;
};

struct LinkOptions {
  std::string container;
  std::string output;
  std::string extractionSpec;
};

// Each throws Failure; the caller prints it.
void pack(const PackOptions& options);
void link(const LinkOptions& options);
void list(const std::string& file);
void extract(const std::string& file, const std::string& dir, bool quiet);

}  // namespace vandolin
