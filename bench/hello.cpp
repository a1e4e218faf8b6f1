/*
 * Prints one line of text to standard output, then exits successfully.
 */
#include <cstdio>

int main() {
  std::puts("hello");
  return 0;
}
