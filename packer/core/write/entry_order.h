// The order of the records in the container, chosen for the launcher's
// start: it decodes on one thread while another creates and writes the
// files, so the start takes about as long as the busier of the two only when
// both have work all along. Small files cost the writer far more than the
// decoder (a file's creation costs as much as decoding some 15 KB), large
// ones the other way round; a tree that keeps its small files together, at
// its end above all, leaves the writer idle first and behind last.
#pragma once

#include <vector>

#include "tree_scan.h"

namespace vandolin {

// Reorders entries after the first (the main program, which stays first) by
// runs of one directory's files, each run whole and the runs of each kind
// (more work for the writer, or for the decoder) in the order they came:
// a run of the writer's kind goes next while the writer is estimated to keep
// up, one of the decoder's kind while it would fall behind.
void orderForUnpacking(std::vector<TreeEntry>& entries);

}  // namespace vandolin
