// The trees that programs packed with --reuse keep in a cache directory:
// listing them, and removing those no run holds, with the leftovers of
// killed runs. Marks and locks as the launcher makes them (see docs/removal.md).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vandolin {

// Where runs of programs with the default extraction spec went, first the
// place a run would use now: ${XDG_CACHE_HOME:-$HOME/.cache}/vandolin
// (XDG_CACHE_HOME only when absolute; HOME, or the home in /etc/passwd),
// then the fallback places for a user without a usable home,
// ${TMPDIR:-/tmp}/vandolin-<uid> and the private ones beside it
// (vandolin-<uid>.<16 hex digits>, the user's, mode 0700). The fallbacks
// only where they exist; the first is always there when this user has a
// usable home.
std::vector<std::string> defaultCacheDirectories();

// One line per kept tree: program, size, last use, whether a run holds it.
// named: the table is headed by the directory's name (one of several).
void listCache(const std::string& dir, bool exactBytes = false, bool named = false);

// Removes the kept trees that no run holds (with olderThanDays, only those
// unused for that long) and the directories of killed runs (marked, lock
// free); never anything unmarked or another user's. One line per removal.
// named: the summary names the directory (one of several).
void cleanCache(const std::string& dir, std::optional<unsigned> olderThanDays, bool named = false);

}  // namespace vandolin
