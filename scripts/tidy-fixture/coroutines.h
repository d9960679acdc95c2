#pragma once
// Coroutines defined in a header, which the check must see: each that takes a
// reference is a finding, the one that takes a value is not.
#include <string>

#include "task.h"

inline auto trailing_size(const std::string& name) -> Task<std::size_t> {
  co_return name.size();
}

inline Task<std::size_t> leading_size(std::string& name) {
  co_return name.size();
}

inline Task<std::size_t> value_size(std::string name) {
  co_return name.size();
}
