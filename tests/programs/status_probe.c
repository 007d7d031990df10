// Test application: writes the SigIgn, SigBlk and SigCgt lines of its
// /proc/self/status and exits with the status given as argv[1] (default 0).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == NULL) return 99;
  char line[512];
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "SigIgn:", 7) == 0 || strncmp(line, "SigBlk:", 7) == 0 ||
        strncmp(line, "SigCgt:", 7) == 0) {
      fputs(line, stdout);
    }
  }
  fclose(status);
  return argc > 1 ? atoi(argv[1]) : 0;
}
