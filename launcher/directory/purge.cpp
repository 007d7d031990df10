#include "extraction_directory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support.h"

int purgeTree(const char* path) {
  DIR* directory = opendir(path);
  if (directory == nullptr) return -1;

  while (const dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;

    size_t size = strlen(path) + 2 + strlen(name);
    char* entryPath = static_cast<char*>(malloc(size));
    if (entryPath == nullptr) failPlain("Error, couldn't allocate memory.");
    snprintf(entryPath, size, "%s/%s", path, name);

    // lstat, so a link is removed itself and never walked through.
    struct stat information;
    int outcome;
    if (lstat(entryPath, &information) != 0) {
      outcome = -1;
    } else if (S_ISDIR(information.st_mode)) {
      outcome = purgeTree(entryPath);
    } else {
      outcome = unlink(entryPath);
    }
    free(entryPath);

    if (outcome != 0) {
      closedir(directory);
      return -1;
    }
  }

  closedir(directory);
  // A directory that gained entries meanwhile survives; that is not a failure.
  rmdir(path);
  return 0;
}
