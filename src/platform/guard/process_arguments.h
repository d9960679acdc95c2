#pragma once
// This process's command-line arguments, the program path first.

#include <string>
#include <vector>

namespace qb::platform {

// Empty when the arguments cannot be read.
std::vector<std::string> process_arguments();

}  // namespace qb::platform
