/*
 * Splits /proc/self/cmdline, where a zero byte ends each argument, so empty arguments are kept.
 */
#include "platform/guard/process_arguments.h"

#include <fstream>
#include <iterator>

namespace qb::platform {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // Keeps a last argument that no zero byte ended.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace qb::platform
