#include "child/purge.h"
#include <cstdlib>
// TODO(child): not yet built.
int purgeTree(const char*) { abort(); }
