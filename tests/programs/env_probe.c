// Test application: writes where it was told it was unpacked and whether the
// launcher's own debug variable reached it, then lets a child of its own say
// what it inherited.
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  const char* appDirectory = getenv("VANDOLIN_APPDIR");
  const char* debug = getenv("VANDOLIN_DEBUG");
  printf("appdir=<%s>\n", appDirectory != NULL ? appDirectory : "(unset)");
  printf("debug=<%s>\n", debug != NULL ? debug : "(unset)");
  fflush(stdout);
  return system("echo \"child appdir=<$VANDOLIN_APPDIR>\"") == 0 ? 0 : 3;
}
