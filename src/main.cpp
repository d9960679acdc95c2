#include <cstdio>

#include "version.h"

int main() {
  std::printf("quillbark %s\n", qb::kProgramVersion);
  return 0;
}
