#include "child/launch.h"
#include <cstdlib>
// TODO(child): not yet built.
int launchChild(char**) { abort(); }
