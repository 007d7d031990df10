// The extraction directory's life: made fresh and checked before anything is
// written into it, removed with everything below it at the end of the run.
#pragma once

// Refuses (one line on standard error, status 2) a path that is not a
// directory of the run's own or whose way another user could change; makes
// missing ancestors (mode 0700), clears a leftover directory of the same user
// and makes the directory. Any other failure also ends the process.
void prepareExtractionDirectory(const char* path);

// Removes the directory that prepareExtractionDirectory made, if it made one;
// harmless to call again.
void removeExtractionDirectory();

// Removes a directory tree without following symbolic links: 0 when the walk
// met no failure, -1 otherwise (the walk stops at the first).
int purgeTree(const char* path);
