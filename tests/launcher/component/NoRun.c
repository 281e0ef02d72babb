/* A shared library that exports no Run: what the hand-over must refuse to call. */
__attribute__((visibility("default"))) int Start(int count, char** arguments) {
  (void)arguments;
  return count;
}
