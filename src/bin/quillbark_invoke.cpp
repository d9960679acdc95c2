#include <cstdio>

int main() {
  std::fputs("quillbark-invoke: the command table is not built yet\n", stderr);
  return 2;
}
