#include <cstdio>

#include "version.h"

int main() {
  std::printf("quillbark-mcp %s\n", qb::kProgramVersion);
  return 0;
}
