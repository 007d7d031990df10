// The trees that programs packed with --reuse keep in a cache directory:
// listing them, and removing those no run holds, with the leftovers of
// killed runs. Marks and locks as the launcher makes them (see docs/removal.md).
#pragma once

#include <optional>
#include <string>

namespace vandolin {

// ${XDG_CACHE_HOME:-$HOME/.cache}/vandolin, XDG_CACHE_HOME only when absolute.
std::string defaultCacheDirectory();

// One line per kept tree: program, size, last use, whether a run holds it.
void listCache(const std::string& dir, bool exactBytes = false);

// Removes the kept trees that no run holds (with olderThanDays, only those
// unused for that long) and the directories of killed runs (marked, lock
// free); never anything unmarked or another user's. One line per removal.
void cleanCache(const std::string& dir, std::optional<unsigned> olderThanDays);

}  // namespace vandolin
