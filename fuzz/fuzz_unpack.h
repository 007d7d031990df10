// A run's unpacking of attached data, in this process, for the fuzz targets
// that feed it whole attached data.
#pragma once

#include <string>

#include "fuzz_support.h"

namespace fuzzsupport {

// Unpacks attached (header and all) into directory on at most threads
// threads, in the arena's working directory: true when it wrote the tree,
// false when it refused. Whatever stopped it, no thread and no descriptor
// of its is left.
bool unpackAttached(Arena& arena, const std::string& attached, const std::string& directory, unsigned threads);

}  // namespace fuzzsupport
