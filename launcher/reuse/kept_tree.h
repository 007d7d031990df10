// A program packed to keep its tree: the tree extracted once beside where a
// run would extract, named after the program and the hash of its data, and
// used by later runs without decoding, after a check against the manifest
// the packer recorded.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Whether this program keeps its extracted tree.
bool keepsExtractedTree();

// Finds, checks or builds the kept tree beside target and returns the path
// of its main program. The run then holds a shared lock on the tree's mark,
// inherited by the program, and has stamped the mark with this use. A tree
// that fails the check is replaced when no other run holds it and its mark
// proves it this user's; otherwise, and while a sweep removes the tree, the
// run unpacks a tree of its own with extractFresh, as a run that keeps
// nothing does, and returns its program. extractFresh extracts the attached
// data into a freshly claimed directory (see extraction_directory.h), which
// a build renames into place; checkPoint runs between the entries checked
// and while the run waits.
const char* enterKeptTree(const char* target, const char* placeAdvice, void (*checkPoint)(),
                          const char* (*extractFresh)());

// Compares the tree open at treeFd with the manifest: each entry's type,
// size and link target, and with contents each file's XXH64; a link on the
// way to an entry, where the tree has a directory, is a difference. Entries the
// tree has beyond the manifest are left alone. checkPoint (if any) runs
// before each entry. False at the first difference or for a damaged
// manifest.
bool treeMatchesManifest(int treeFd, const unsigned char* manifest, uint64_t length, bool contents,
                         void (*checkPoint)());

// Whether the manifest has the hash the packer recorded, holds at least one
// entry, and its records run exactly to its end marker, which ends it.
bool manifestIsWhole(const unsigned char* manifest, uint64_t length, uint64_t hash);

// The name of the manifest's first entry, the main program; nullptr when
// the manifest holds none.
const char* manifestMainProgram(const unsigned char* manifest, uint64_t length);

// The directory the program was started from by enterKeptTree: the kept
// tree, or the run's own tree when the kept one could not be used.
const char* keptRunDirectory();
