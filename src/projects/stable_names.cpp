/*
 * Supplies the stable hash and the line redactor. The hash delegates to the worktree module, so
 * its rule lives in one place, while redact_secret_lines walks the text line by line and
 * append_line decides whether a value is replaced.
 */
#include "projects/stable_names.h"

#include <array>

namespace qb::projects {

std::string short_fnv_hash(std::string_view text) { return worktree::lane_hash(text); }

namespace {

constexpr std::array<std::string_view, 6> kSecretWords = {"token",  "secret", "key",
                                                          "password", "bearer", "authorization"};

bool names_a_secret(std::string_view key) {
  std::string lower(key);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const std::string_view word : kSecretWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

void append_line(std::string& out, std::string_view line) {
  // The earlier of the two separators ends the key: in "token=a:b" the key is "token", and
  // everything after the "=" is dropped.
  const std::size_t sep = line.find_first_of(":=");
  if (sep != std::string_view::npos && names_a_secret(line.substr(0, sep))) {
    out.append(line.substr(0, sep + 1));
    out.append(" [redacted]");
    return;
  }
  out.append(line);
}

}  // namespace

std::string redact_secret_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A flag, not an empty out, marks the first line, because that line may itself be empty: "\na"
    // keeps its leading break.
    if (!first) out.push_back('\n');
    first = false;
    append_line(out, line);
    start = end + 1;
  }
  return out;
}

}  // namespace qb::projects
