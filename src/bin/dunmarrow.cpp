/*
 * Prints the program's name and version and exits with 0.
 */
#include <cstdio>

#include "version.h"

int main() {
  std::printf("dunmarrow %s\n", qb::kProgramVersion);
  return 0;
}
