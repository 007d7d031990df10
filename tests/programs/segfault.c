// Test application: ends with a real segmentation fault, or, given a signal
// number, by that signal's default action.
#include <signal.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc > 1 && argv[1][0] != '\0') {
    int signalNumber = atoi(argv[1]);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
    return 99;
  }
  volatile int* volatile nowhere = 0;
  *nowhere = 1;
  return 0;
}
