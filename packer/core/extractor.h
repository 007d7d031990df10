// `vandolin extract`: writes the entries of a packed program or an
// attached-data file into a directory, for inspection, without running it.
#pragma once

#include <cstdint>
#include <string>

namespace vandolin {

struct ExtractedSize {
  uint64_t entries = 0;
  uint64_t fileBytes = 0;
};

// The file comes from elsewhere: every entry is checked before anything is
// written, and refused (Failure) when its name is absolute, has an empty,
// "." or ".." component, repeats an earlier name, or leads through an
// earlier link or file. dir is made when missing and must be empty when
// not. Writing then walks down from dir without following links, so even
// a check missed here cannot write outside it.
ExtractedSize extractTo(const std::string& file, const std::string& dir);

}  // namespace vandolin
