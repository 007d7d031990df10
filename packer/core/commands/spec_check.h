// Checks an extraction spec before it is built into a program, so that no
// program is made whose spec the launcher cannot expand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vandolin {

// nullopt when the spec is acceptable, otherwise a one-line reason.
std::optional<std::string> checkExtractionSpec(std::string_view spec);

// For a program that keeps its tree, which lives in the spec's parent: a
// key that changes with every run ({PID}, {RANDOM}, {TIME}, {TIME_US}) may
// only stand in the last component, or every run would keep a tree of its
// own. nullopt when acceptable; called on a spec checkExtractionSpec took.
std::optional<std::string> checkKeptTreeSpec(std::string_view spec);

// For a tree whose scripts get #! lines naming the run's directory: the
// spec's own text must hold no byte that ends such a line early (a key's
// value is the launcher's to check). nullopt when acceptable.
std::optional<std::string> checkScriptRoomSpec(std::string_view spec);

// Why pack --env cannot take text ("NAME=VALUE"): no '=', a name that is
// no variable's (letters, digits and '_', not beginning with a digit), or
// one of the variables the launcher sets or removes itself; nullopt when it
// can.
std::optional<std::string> checkPackedVariable(std::string_view text);

}  // namespace vandolin
