// Test application: ends with a real segmentation fault.
int main(void) {
  volatile int* volatile nowhere = 0;
  *nowhere = 1;
  return 0;
}
