// Test application: ends with a real segmentation fault.
int main(void) {
  int* volatile nowhere = 0;
  *nowhere = 1;
  return 0;
}
