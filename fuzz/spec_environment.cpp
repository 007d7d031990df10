/*
 * Maps consecutive input fields onto the launcher's environment variables and its executable path,
 * then installs them in the process.
 */
#include <cstdlib>

#include "fuzz_support.h"
#include "paths.h"

namespace fuzzsupport {

SpecEnvironment specEnvironment(const std::vector<std::optional<std::string>>& fields, size_t first) {
  // A variable ends at its first NUL, whatever the field holds after it.
  auto at = [&](size_t i) -> std::optional<std::string> {
    if (first + i >= fields.size() || !fields[first + i]) return std::nullopt;
    // Without a NUL, find gives npos and substr keeps the whole field.
    return fields[first + i]->substr(0, fields[first + i]->find('\0'));
  };
  // Positional: the order must match the member declarations in SpecEnvironment.
  return {at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7)};
}

void SpecEnvironment::apply() const {
  auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      // The process serves many inputs, so a variable left alone would keep the previous input's
      // value.
      unsetenv(name);
    }
  };
  set("HOME", home);
  set("TMPDIR", tmpdir);
  set("XDG_CACHE_HOME", cache);
  set("TAVRIN_ONEFILE_PARENT", parent);
  set("TAVRIN_ONEFILE_RANDOM", random);
  set("TAVRIN_ONEFILE_TIME_US", timeUs);
  set("TAVRIN_ONEFILE_START", start);
  setLauncherExecutablePathForTesting(program ? program->c_str() : nullptr);
}

}  // namespace fuzzsupport
