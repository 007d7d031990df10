// Removal of a directory tree without following symbolic links.
#pragma once

// 0 when the walk met no failure, -1 otherwise (the walk stops at the first).
int purgeTree(const char* path);
