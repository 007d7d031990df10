/*
 * Throws Failure with the system's error text appended, prints warnings, and escapes names so that
 * control bytes cannot break a one-line message.
 */
#include "failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vandolin {

void failWithErrno(const std::string& what) { failWithErrno(what, errno); }

void failWithErrno(const std::string& what, int errorNumber) {
  throw Failure(what + ": " + std::strerror(errorNumber));
}

void warn(std::string_view text) {
  // The length is passed because a string_view need not end in a zero byte.
  std::fprintf(stderr, "vandolin: warning: %.*s\n", static_cast<int>(text.size()), text.data());
}

std::string printable(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace vandolin
