// The extraction directory's life: claimed and checked before anything is
// written into it, used through a descriptor, removed at the end of the run,
// and stale directories of dead runs swept beside it.
#pragma once

#include <stdint.h>

// Claims the directory at path for this run and returns where the run
// extracts: path itself, or <path>.N when live runs hold path and the
// siblings before it. Refuses (one line on standard error, status 2) a path
// that is not the run's own to clear, whose way another user could change,
// that lies on a noexec file system or has less than neededBytes free;
// placeAdvice completes the noexec line ("set TMPDIR to another place").
// Nothing is written before every check has passed.
const char* prepareExtractionDirectory(const char* path, uint64_t neededBytes, const char* placeAdvice);

// The claimed directory, open; -1 before the claim and after the removal.
int extractionDirectoryDescriptor();

// Removes the claimed directory and its mark, if there is one; a removal
// that fails is reported in one line. Harmless to call again.
void removeExtractionDirectory();

// Removes the directories of dead runs beside the claimed one (marked, of
// this user, lock free), reading a bounded number of entries. Never touches
// an unmarked entry.
void sweepStaleSiblings();

// Removes the tree at name below the directory parentFd without following
// symbolic links, making read-only directories of the tree writable again:
// 0 when the walk met no failure, -1 with errno otherwise (the walk stops at
// the first). A directory that gained entries meanwhile survives; that is
// not a failure.
int purgeTreeAt(int parentFd, const char* name);
// The same for a path.
int purgeTree(const char* path);
