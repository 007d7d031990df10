// Defined apart from every file that reads or writes it, so that the
// signals, the launch and the termination service each depend on it alone.
#include "child_state.h"

int childPid;
int childStatusKnown;
int childStatus;
