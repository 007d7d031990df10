// The parts of a slash-separated name of the tree or path of the machine.
#pragma once

#include <string>

namespace vandolin {

// What precedes the last slash: "" for a name without one, "/" for a path
// directly below the root.
inline std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What follows the last slash: the whole name when it has none.
inline std::string lastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace vandolin
