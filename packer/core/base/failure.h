// How the packer reports: a Failure ends the command with one line on
// standard error and status 1; a warning is one line and the command goes on.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vandolin {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of errno after a failed call, as in "open x: <text>".
[[noreturn]] void failWithErrno(const std::string& what);
[[noreturn]] void failWithErrno(const std::string& what, int errorNumber);

// "vandolin: warning: <text>" on standard error.
void warn(std::string_view text);

// A name as it may be shown on one line: control bytes and backslashes
// become \xHH, everything else stays as it is.
std::string printable(std::string_view name);

}  // namespace vandolin
