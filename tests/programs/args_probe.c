// Test application: writes its argument vector, its parent's process id and
// the launcher's environment variables, one per line.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static const char* const names[] = {
      "TAVRIN_ONEFILE_PARENT", "TAVRIN_ONEFILE_START",     "TAVRIN_ONEFILE_TIME_US",
      "TAVRIN_ONEFILE_RANDOM", "TAVRIN_ONEFILE_DIRECTORY", "TAVRIN_ORIGINAL_ARGV0"};
  printf("argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) printf("arg[%d]=<%s>\n", i, argv[i]);
  printf("ppid=%ld\n", (long)getppid());
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    const char* value = getenv(names[i]);
    if (value == NULL) {
      printf("%s unset\n", names[i]);
    } else {
      printf("%s=<%s>\n", names[i], value);
    }
  }
  return 0;
}
