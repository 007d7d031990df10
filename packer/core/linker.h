// Links attached data and an extraction spec into the launcher, with the
// system's C compiler driver.
#pragma once

#include <string>

#include "attached_format.h"
#include "output_file.h"

namespace vandolin {

using attachedformat::defaultExtractionSpec;

// The launcher object beside the packer: <dir>/lib/vandolin/launcher.o or
// <dir>/../lib/vandolin/launcher.o, where <dir> holds this executable.
std::string findLauncherObject();

// Links work/"attached.bin" (the container, taken byte for byte) with spec
// as the built-in extractionSpec and copies the program into output. All
// names given to the compiler are relative to the work directory, so the
// same inputs give the same bytes wherever they come from.
void linkLauncher(const WorkDirectory& work, const std::string& spec, OutputFile& output);

}  // namespace vandolin
