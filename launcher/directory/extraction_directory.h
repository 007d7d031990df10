// The extraction directory's life: claimed and checked before anything is
// written into it, used through a descriptor, removed at the end of the run,
// and stale directories of dead runs swept beside it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "stub_format.h"
#include "tree_guard.h"

// Claims the directory at path for this run and returns where the run
// extracts: path itself, or <path>.N when live runs hold path and the
// siblings before it. Refuses (one line on standard error, status 2) a path
// that is not the run's own to clear, whose way another user could change,
// that lies on a noexec file system or has less than neededBytes free;
// placeAdvice ends the lines that refuse the place, or say it cannot be
// made or opened ("set TMPDIR to another place").
// Nothing is written before every check has passed.
const char* prepareExtractionDirectory(const char* path, uint64_t neededBytes, const char* placeAdvice);

// The checks of prepareExtractionDirectory up to the parent: the way to
// path, made where missing, and the parent's file system (neededBytes 0:
// noexec only). Returns the parent, open; the same on later calls.
int openExtractionParent(const char* path, uint64_t neededBytes, const char* placeAdvice);

// The parent as the path names it ("." for a bare name).
const char* extractionParentPath();

// Renames the claimed directory to name beside it, unless something stands
// there (false, errno EEXIST or ENOTEMPTY, the directory still claimed).
// Afterwards the directory is no longer the run's: removeExtractionDirectory
// leaves it, and its per-run mark is gone.
bool moveExtractionDirectory(const char* name);

// The claimed directory, open; -1 before the claim and after the removal.
int extractionDirectoryDescriptor();
// Its path, as prepareExtractionDirectory returned it.
const char* extractionDirectoryPath();

// For the temporary fallback, whose parent anyone may have made first in a
// shared directory: when something other than a directory or a link of
// this user's stands at path's parent (another user's, or a file), path
// moves below a private directory beside that parent instead, named after
// it with '.' and 16 random hex digits, mode 0700, this user's: the first
// one found (where the sweep finds the leftovers of runs killed there), or
// one made now. Nothing is made in or through the taken name. Returns path
// when its parent is not taken or no private one can be had (the run then
// refuses the taken one); the way is checked as by
// prepareExtractionDirectory, with placeAdvice in its refusals.
const char* avoidTakenParent(const char* path, const char* placeAdvice);

// Leaves the claimed directory where it is, for the user to look into: its
// mark goes, so that no later run's sweep takes it for a dead run's.
void keepExtractionDirectory();

// Removes the claimed directory and its mark, if there is one; a removal
// that fails is reported in one line. Harmless to call again.
void removeExtractionDirectory();

// Removes the directories of dead runs beside the claimed one (of this
// user, lock free, and named by their mark's record), a bounded number per
// call; a later call reaches those left, however many entries the parent
// holds. Never touches what no mark of this user's names. Kept trees
// (marked with keptMarkSuffix) go only when no run holds them and none has
// used them for the days their mark holds.
void sweepStaleSiblings();

// How many threads remove the run's own tree (1 by default), with
// purgeOpenedTreeOnThreads (tree_guard.h).
void removeOnThreads(unsigned threads);

// References to the files written into the run's tree, kept until the tree
// is removed: removing a held file only takes its name away, and a second
// thread frees it while the walk goes on. Only for a tree that will be
// removed (not one to keep); at most as many as the descriptor limit allows
// beside a reserve for the launcher's own use.
void holdFilesForRemoval();
// Whether files written below directoryFd are to be held
// (holdFilesForRemoval was called, the directory is on a local file system
// of a kind known to drop a held file's name at once, and the descriptor
// limit leaves room); prepares for it. Called while the launcher has one
// thread: the descriptor table grows now, since growing a table that threads
// share makes the kernel wait for milliseconds.
bool startHoldingFiles(int directoryFd);
// Holds the file name below parentFd, just created and open as fileFd
// (from any thread, never during a removal); a file that cannot be
// held is simply not. Nothing without startHoldingFiles.
void holdWrittenFile(int parentFd, const char* name, int fileFd);
unsigned heldFileCount();
// Closes up to count held files, the latest first, and holds no more: for a
// writer that ran out of descriptors (each thread that unpacks keeps the
// directories of its entry open). Returns how many were closed; the files
// stay, only their removal is no longer sped up.
unsigned giveBackHeldFiles(unsigned count);
// Called by the walk for each entry it unlinked, other than a directory.
void releaseHeldFile(ino_t inode);
// purgeOpenedTreeAt that also closes every held file, each as soon as its
// name is gone where it can; none is held afterwards.
int purgeTreeReleasingHeldFiles(int parentFd, const char* name, int treeFd, const char* shownPath);
