// Libraries that load plugins or data at run time from places of the
// machine that packed them, which --portable does not carry: one note each
// for the ones a tree carries without what they load, naming what to copy
// into the tree and the --env that points the library at it.
#pragma once

#include <string>
#include <vector>

#include "portable.h"
#include "tree_scan.h"

namespace vandolin {

// environment: the pack's --env variables, NAME=VALUE; a library whose
// variable is among them has been seen to.
std::vector<std::string> runtimeDataNotes(const ScannedTree& tree, const PortablePlan& plan,
                                          const std::vector<std::string>& environment);

}  // namespace vandolin
