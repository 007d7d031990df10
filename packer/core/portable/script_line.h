// Scripts' "#!" lines: which interpreter they name, a warning when that
// lies outside the tree, and, with pack --portable, a line the launcher
// completes so that the interpreter carried in the tree runs them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tree_scan.h"

namespace vandolin {

// The first line as the kernel reads it: blanks after "#!" skipped, the
// interpreter up to a blank or the newline, the rest (blanks around it
// dropped) one argument.
struct ScriptLine {
  std::string interpreter;
  std::string arguments;
  size_t length = 0;  // up to and with the newline; all of head without one
};
std::optional<ScriptLine> parseScriptLine(std::string_view head);

// file with its first line made "#!" + name [+ " " + arguments], padded
// with spaces to attachedformat::scriptLineLimit bytes, newline included;
// nullopt when that does not fit.
std::optional<std::string> withScriptRoom(std::string_view file, const ScriptLine& line, const std::string& name);

// What the launcher does for a file with a #! line room:
// the name in its first line becomes top + "/" + that name. Throws Failure
// when it does not fit.
void completeScriptInterpreter(const std::string& path, const std::string& top);

struct ScriptCheck {
  std::vector<std::string> warnings;
};
// The main program and the executable scripts of the tree. Without
// portable: a warning for an interpreter outside the tree, a POSIX shell
// aside (there is one on nearly every machine). With portable (an empty
// root is the aim): a warning for every one outside, unless rewrite is set
// and the tree carries it (the file itself, by its path below the tree or
// by its contents, or for "/usr/bin/env NAME" an executable NAME of the
// tree): then the entry's line gets the room the launcher completes.
ScriptCheck checkScripts(ScannedTree& tree, bool portable, bool rewrite);

}  // namespace vandolin
