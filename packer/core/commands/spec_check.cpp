#include "spec_check.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

#include "attached_format.h"
#include "stub_format.h"

namespace vandolin {

namespace {

using attachedformat::keyNameCapacity;
constexpr size_t directoryCapacity = attachedformat::pathCapacity;

bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// What the launcher can expand; nullptr for a name it does not know.
const attachedformat::SpecKeyName* findKey(std::string_view name) {
  for (const attachedformat::SpecKeyName& key : attachedformat::specKeys) {
    if (sameKey(name, key.name)) return &key;
  }
  return nullptr;
}

std::string quoted(std::string_view name) { return "'{" + std::string(name) + "}'"; }

// The extraction directory is cleared before and removed after every run.
// Its last component must therefore name something of the run's own: a
// spec ending in a shared directory ("{HOME}", "{TEMP}/", "/") would have
// every run delete that directory. Called on a spec whose keys are valid.
bool lastComponentIsOwn(std::string_view spec) {
  bool own = false;
  for (size_t i = 0; i < spec.size(); ++i) {
    if (spec[i] == '/') {
      own = false;
    } else if (spec[i] == '{') {
      size_t close = spec.find('}', i);
      // All keys but the shared directories are run-specific or the
      // program's own path.
      if (!findKey(spec.substr(i + 1, close - i - 1))->sharedDirectory) own = true;
      i = close;
    } else {
      own = true;
    }
  }
  return own;
}

// The program's path, with or without its suffix, is absolute: its value
// ends the component that the spec's text before it began.
bool valueBeginsWithSlash(std::string_view name) {
  attachedformat::SpecKey key = findKey(name)->key;
  return key == attachedformat::SpecKey::program || key == attachedformat::SpecKey::programBase;
}

// A "." or ".." component makes the spec name a directory that also exists
// without the run (its parent, or the place itself), and an empty one between
// two slashes hides which component is meant; every run would clear and
// remove what the spec names, so none of them may appear. A leading '/' is
// the root, not an empty component. Called on a spec whose keys are valid.
std::optional<std::string> dotOrEmptyComponent(std::string_view spec) {
  size_t start = 0;
  for (size_t i = 0; i <= spec.size(); ++i) {
    // Set when a key whose value begins with '/' ends the component here.
    size_t keyClose = std::string_view::npos;
    if (i < spec.size() && spec[i] == '{') {
      size_t close = spec.find('}', i);
      if (!valueBeginsWithSlash(spec.substr(i + 1, close - i - 1))) {
        i = close;
        continue;
      }
      keyClose = close;
    } else if (i < spec.size() && spec[i] != '/') {
      continue;
    }
    bool beforeSlashValue = keyClose != std::string_view::npos;
    std::string_view component = spec.substr(start, i - start);
    bool last = i == spec.size();
    if (component == "." || component == "..") {
      return "the extraction spec has a '" + std::string(component) + "' component at offset " +
             std::to_string(start) + (beforeSlashValue ? " (the key after it begins with '/')" : "") +
             "; it must name a directory of the run's own";
    }
    if (beforeSlashValue) {
      // The key's own text stays in the next component, which is thus a name.
      start = i;
      i = keyClose;
      continue;
    }
    if (component.empty() && start > 0 && !last) {
      return "the extraction spec has an empty component ('//') at offset " + std::to_string(start - 1);
    }
    start = i + 1;
  }
  return std::nullopt;
}

// A shared directory's key brings the directory's own slashes and
// components with it. Anywhere but at the start, followed by '/', they
// change what the spec names: with HOME=/ "{HOME}x" is the relative "x",
// with HOME=/a/.. "{PID}{HOME}" ends in "..", and with HOME=/../../tmp
// "{TEMP}/a{HOME}" is the temporary directory itself. Called on a spec whose
// keys are valid.
std::optional<std::string> misplacedDirectoryKey(std::string_view spec) {
  for (size_t i = spec.find('{'); i != std::string_view::npos; i = spec.find('{', i + 1)) {
    size_t close = spec.find('}', i);
    std::string_view name = spec.substr(i + 1, close - i - 1);
    if (findKey(name)->sharedDirectory && (i != 0 || close + 1 >= spec.size() || spec[close + 1] != '/')) {
      return quoted(name) + " at offset " + std::to_string(i) +
             " names a shared directory: it may only begin the extraction spec, followed by '/'";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> checkExtractionSpec(std::string_view spec) {
  if (spec.find('\0') != std::string_view::npos) {
    return "the extraction spec contains a NUL byte";
  }
  size_t literalLength = 0;
  size_t keyStart = std::string_view::npos;  // position of the open '{'
  for (size_t i = 0; i < spec.size(); ++i) {
    char c = spec[i];
    if (c == '{') {
      // The launcher would silently drop what was collected so far.
      if (keyStart != std::string_view::npos) {
        return "'{' at offset " + std::to_string(i) + " inside an open key (there is no escape for braces)";
      }
      keyStart = i;
    } else if (c == '}') {
      if (keyStart == std::string_view::npos) {
        return "'}' at offset " + std::to_string(i) + " with no key open";
      }
      std::string_view name = spec.substr(keyStart + 1, i - keyStart - 1);
      if (name.empty()) return "empty key '{}' at offset " + std::to_string(keyStart);
      if (findKey(name) == nullptr) return "unknown key " + quoted(name);
      keyStart = std::string_view::npos;
    } else if (keyStart != std::string_view::npos) {
      if (i - keyStart >= keyNameCapacity) {
        return "key name at offset " + std::to_string(keyStart) + " has " +
               std::to_string(keyNameCapacity) + " characters or more";
      }
    } else {
      ++literalLength;
    }
  }
  if (keyStart != std::string_view::npos) {
    return "key opened at offset " + std::to_string(keyStart) + " is never closed with '}'";
  }
  if (literalLength + 1 > directoryCapacity) {
    return "the literal text alone (" + std::to_string(literalLength) +
           " bytes) does not fit the " + std::to_string(directoryCapacity) +
           "-byte extraction directory";
  }
  if (auto reason = dotOrEmptyComponent(spec)) return reason;
  if (!lastComponentIsOwn(spec)) {
    return "the extraction spec must end in a name of its own (such as \"app\" or \"{PID}\") "
           "after its last '/', since every run removes that directory";
  }
  if (auto reason = misplacedDirectoryKey(spec)) return reason;
  return std::nullopt;
}

std::optional<std::string> checkKeptTreeSpec(std::string_view spec) {
  size_t lastSlash = spec.rfind('/');
  if (lastSlash == std::string_view::npos) return std::nullopt;
  for (size_t open = spec.find('{'); open < lastSlash; open = spec.find('{', open + 1)) {
    size_t close = spec.find('}', open);
    const attachedformat::SpecKeyName* key = findKey(spec.substr(open + 1, close - open - 1));
    if (key != nullptr && key->perRun) {
      return quoted(spec.substr(open + 1, close - open - 1)) + " at offset " + std::to_string(open) +
             " changes with every run, so every run would keep a tree of its own: with --reuse, " +
             "keys that change per run may only stand after the last '/'";
    }
  }
  return std::nullopt;
}

std::optional<std::string> checkScriptRoomSpec(std::string_view spec) {
  for (size_t i = 0; i < spec.size(); ++i) {
    if (const char* cut = attachedformat::scriptLineCut(spec[i])) {
      return "the " + std::string(cut) + " at offset " + std::to_string(i) +
             " would cut the #! lines of the tree's scripts, which name the run's directory, and the kernel would "
             "start another file; name a place without spaces, tabs or newlines";
    }
  }
  return std::nullopt;
}

std::optional<std::string> checkPackedVariable(std::string_view text) {
  size_t equals = text.find('=');
  if (equals == std::string_view::npos) return "not NAME=VALUE";
  std::string_view name = text.substr(0, equals);
  auto nameCharacter = [](char c) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (name.empty() || (name[0] >= '0' && name[0] <= '9') || !std::all_of(name.begin(), name.end(), nameCharacter)) {
    return "'" + std::string(name) + "' is no variable's name (letters, digits and _, not a digit first)";
  }
  for (const char* own : stubformat::launcherVariables) {
    if (name == own) return std::string(own) + " is set or removed by the launcher itself";
  }
  return std::nullopt;
}

}  // namespace vandolin
