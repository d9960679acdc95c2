/*
 * Tests a turn's output on one lower-cased copy: first the whole text for any of three refusal
 * keys, then its first non-blank line for the error opening. Both helpers compare with lower-case
 * literals, so they depend on the folding done at the entry point.
 */
#include "agents/orchestration/output_api_error.h"

#include <array>
#include <string>

namespace qb::agents {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// A key of the vendor's record: "key": or a value position after a colon.
bool key_reported(const std::string& text, std::string_view word) {
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    // A hit at offset 0 has nothing before it, so it can be neither quoted nor after a colon;
    // skipping it keeps text[at - 1] in range.
    if (at == 0) continue;
    const std::size_t end = at + word.size();
    const bool quoted = text[at - 1] == '"' && end < text.size() && text[end] == '"';
    if (quoted) {
      std::size_t i = end + 1;
      while (i < text.size() && blank(text[i])) ++i;
      if (i < text.size() && text[i] == ':') return true;
    }
    // The word also counts as a value: from `"type": "api_refusal_category"` this steps back over
    // the quote and the blank and finds the colon. A mention in prose finds none.
    std::size_t back = at;
    if (text[at - 1] == '"') --back;
    while (back > 0 && blank(text[back - 1])) --back;
    if (back > 0 && text[back - 1] == ':') return true;
  }
  return false;
}

bool first_line_is_api_error(const std::string& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    const auto first = line.find_first_not_of(" \t\r\f\v");
    if (first != std::string_view::npos) {
      // The first line with content decides alone, so "API Error:" quoted further down does not
      // count.
      line.remove_prefix(first);
      return line.starts_with("api error:") || line.starts_with("api error ");
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool output_reports_api_error(std::string_view text) {
  const std::string lower = lower_ascii(text);
  static constexpr std::array<std::string_view, 3> kKeys = {
      "api_refusal_category", "api_refusal_explanation", "model_refusal_no_fallback"};
  for (auto key : kKeys)
    if (key_reported(lower, key)) return true;
  return first_line_is_api_error(lower);
}

}  // namespace qb::agents
