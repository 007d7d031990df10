// Checks an extraction spec before it is built into a program, so that no
// program is made whose spec the launcher cannot expand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vandolin {

// nullopt when the spec is acceptable, otherwise a one-line reason.
std::optional<std::string> checkExtractionSpec(std::string_view spec);

}  // namespace vandolin
