// Test application: writes where it was told it was unpacked and whether the
// launcher's own debug variable reached it, then lets a child of its own say
// what it inherited. With the argument "environ" it writes its environment
// as the kernel passed it instead, one entry a line, every copy of a name.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int writeEnvironment(void) {
  FILE* environment = fopen("/proc/self/environ", "r");
  if (environment == NULL) return 4;
  int c;
  while ((c = fgetc(environment)) != EOF) putchar(c == '\0' ? '\n' : c);
  fclose(environment);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "environ") == 0) return writeEnvironment();
  const char* appDirectory = getenv("VANDOLIN_APPDIR");
  const char* debug = getenv("VANDOLIN_DEBUG");
  printf("appdir=<%s>\n", appDirectory != NULL ? appDirectory : "(unset)");
  printf("debug=<%s>\n", debug != NULL ? debug : "(unset)");
  fflush(stdout);
  return system("echo \"child appdir=<$VANDOLIN_APPDIR>\"") == 0 ? 0 : 3;
}
