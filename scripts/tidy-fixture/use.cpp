#include "coroutines.h"

// A lambda that is no coroutine, written inside one, takes what it likes.
Task<int> counts(std::string text) {
  auto count = [](const std::string& s) { return static_cast<int>(s.size()); };
  co_return count(text);
}

Task<int> by_reference(int& n) {
  co_return n;
}
