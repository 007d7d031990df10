#include "packer/spec_check.h"

namespace vandolin {

// TODO(paths): not yet built.
std::optional<std::string> checkExtractionSpec(std::string_view) { return std::nullopt; }

}  // namespace vandolin
