// Across the packer and the launcher: every spec that checkExtractionSpec
// accepts expands, in any environment, to a target that
//   - is absolute when the spec begins with '/' or with a key whose value
//     is absolute, relative when it begins with another literal character;
//   - ends in a name of its own (not empty, "." or "..");
//   - is neither the directory of a key it uses (home, cache, temporary,
//     the program's) nor an ancestor of one, compared after lexical
//     normalization.
// Input: '\n'-separated fields, the spec and the environment
// (fuzz_support.h). The program's path is canonical and absolute, as
// /proc/self/exe gives it; other paths fall back to /opt/app/prog.
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>
#include <vector>

#include "attached_format.h"
#include "fuzz_support.h"
#include "paths.h"
#include "spec_check.h"

namespace {

using attachedformat::SpecKey;

[[noreturn]] void violation(const std::string& spec, const std::string& target, const char* what) {
  fprintf(stderr, "PROPERTY: spec '%s' expands to '%s': %s\n", spec.c_str(), target.c_str(), what);
  abort();
}

bool canonicalAbsolute(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  std::string padded = path + "/";
  return padded.find("//") == std::string::npos && padded.find("/./") == std::string::npos &&
         padded.find("/../") == std::string::npos;
}

// Components after lexical normalization; ".." above the root stays at
// the root, above a relative start it is kept.
std::vector<std::string> normalized(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (path[0] != '/') {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// target is place or lies above it.
bool isSameOrAncestor(const std::string& target, const std::string& place) {
  if (target.empty() || place.empty() || (target[0] == '/') != (place[0] == '/')) return false;
  std::vector<std::string> t = normalized(target), p = normalized(place);
  return t.size() <= p.size() && std::equal(t.begin(), t.end(), p.begin());
}

const attachedformat::SpecKeyName* keyNamed(std::string_view name) {
  for (const auto& key : attachedformat::specKeys) {
    if (name.size() == strlen(key.name) && strncasecmp(name.data(), key.name, name.size()) == 0) return &key;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fields = fuzzsupport::splitFields(text, '\n', 1 + fuzzsupport::specEnvironmentFields);
  std::string spec = fields[0].value_or("");
  if (vandolin::checkExtractionSpec(spec)) return 0;  // refused: nothing to hold

  fuzzsupport::SpecEnvironment environment = fuzzsupport::specEnvironment(fields, 1);
  if (!environment.program || !canonicalAbsolute(*environment.program)) environment.program = "/opt/app/prog";
  environment.apply();

  std::string home;
  if (environment.home) {
    home = *environment.home;
  } else {
    static const std::string userHome = [] {
      const passwd* entry = getpwuid(getuid());
      return std::string(entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "");
    }();
    home = userHome;
  }
  std::string temp = environment.tmpdir.value_or("/tmp");
  std::string cache = environment.cache && (*environment.cache)[0] == '/' ? *environment.cache : home + "/.cache";
  std::string programDir = environment.program->substr(0, environment.program->rfind('/') + 1);

  static char output[attachedformat::pathCapacity];
  bool expanded = false;
  fuzzsupport::runTrapped([&] { expanded = expandRuntimeSpec(output, spec.c_str(), sizeof output); },
                          /*catchAbort=*/true);
  if (!expanded) return 0;  // the launcher stops before touching anything
  std::string target = output;

  // The places the spec's keys stand for, and how the spec begins.
  std::vector<std::string> places;
  int expectAbsolute = spec[0] == '/' ? 1 : spec[0] != '{' ? 0 : -1;
  for (size_t i = 0; i < spec.size(); ++i) {
    if (spec[i] != '{') continue;
    size_t close = spec.find('}', i);
    const attachedformat::SpecKeyName* key = keyNamed(std::string_view(spec).substr(i + 1, close - i - 1));
    std::string value;
    switch (key->key) {
      case SpecKey::temp: value = temp; places.push_back(temp); break;
      case SpecKey::home: value = home; places.push_back(home); break;
      case SpecKey::cacheDir: value = cache; places.push_back(cache); break;
      case SpecKey::program:
      case SpecKey::programBase:
      case SpecKey::programDir: value = *environment.program; places.push_back(programDir); break;
      case SpecKey::pid: value = "1"; break;
      case SpecKey::random: value = environment.random.value_or("r"); break;
      case SpecKey::timeUs: value = environment.timeUs.value_or("1"); break;
      case SpecKey::time: value = environment.start.value_or("1"); break;
    }
    if (i == 0) expectAbsolute = !value.empty() && value[0] == '/' ? 1 : -1;
    i = close;
  }

  bool absolute = !target.empty() && target[0] == '/';
  if (expectAbsolute == 1 && !absolute) violation(spec, target, "relative, written absolute");
  if (expectAbsolute == 0 && absolute) violation(spec, target, "absolute, written relative");
  std::string last = target.substr(target.rfind('/') + 1);
  if (last.empty() || last == "." || last == "..") violation(spec, target, "no name of its own at the end");
  for (const std::string& place : places) {
    if (isSameOrAncestor(target, place)) violation(spec, target, ("the place or above it: " + place).c_str());
  }
  return 0;
}
