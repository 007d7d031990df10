// vandolin try: a packed program run in a root that holds nothing of the
// packing machine, so that a library or data file it silently took from
// the machine fails here, not where it is shipped.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vandolin {

// What `try` puts into the root besides the program, /proc and /tmp.
inline constexpr const char* tryDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};
// The status `try` ends with when it cannot make the root (as chroot and
// env do): the program's own statuses pass through unchanged.
inline constexpr int tryRootFailureStatus = 125;

struct TryOptions {
  std::string program;
  std::vector<std::string> arguments;
  // A directory of the machine that becomes the root's /tmp, so that what one
  // try leaves there (a kept tree) the next one finds; by default a fresh
  // memory file system.
  std::optional<std::string> tmpDir;
};

// Runs the program in a fresh mount namespace (as root) or user, mount and
// process namespaces (otherwise) whose root is a read-only memory file
// system holding only the program, /proc, a private /tmp (mode 1777) and
// the tryDevices bound from /dev. Returns the program's exit status, or 128 plus the
// number of the signal that ended it; tryRootFailureStatus, after one line,
// when the root cannot be made. Throws Failure for a program that is no
// regular file.
int tryInEmptyRoot(const TryOptions& options);

}  // namespace vandolin
