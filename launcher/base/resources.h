// What this process may use of the machine: processors, memory and
// descriptors, as the affinity mask, the control groups and the soft limits
// leave them. Read when asked, never cached; nothing here allocates.
#pragma once

#include <stdint.h>

// The processors the affinity mask allows (1 when it cannot be read).
unsigned usableProcessors();
// Lowers *processors and *memory to what this process's control groups and
// those above them allow, in either version of the hierarchy: a CPU quota
// counts as that many processors. Leaves them where no group sets a limit.
void controlGroupLimits(unsigned* processors, uint64_t* memory);
// What the soft limits on address space and data leave to be mapped; all
// that can be (~0) when neither is set.
uint64_t addressSpaceLeft();
// The soft limit on descriptors; unknown when it cannot be read.
uint64_t descriptorSoftLimit(uint64_t unknown);
// Below a soft limit on descriptors lower than counted, the descriptors not
// yet open (each one is tried); ~0 when the limit is at least counted.
uint64_t descriptorsLeftBelow(uint64_t counted);
