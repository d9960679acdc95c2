/*
 * Decides whether one line of agent text announces intent or reports a result. The line loses its
 * surrounding whitespace and leading bullets, is lower-cased, and is tried against opening
 * phrases, then phrases inside the line, and last against a first-word rule for verbs such as
 * review or check. The helpers read the text one UTF-8 scalar at a time, so an accented letter
 * stays part of its word. The order of the tests matters: a phrase match settles the answer before
 * the finished-work words are looked at.
 */
#include "board/ledger/narration.h"

#include <array>
#include <cstdint>
#include <string>

namespace qb::ledger {

namespace {

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Decodes one UTF-8 scalar at `i`, advancing it; a bad byte reads as itself.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // inside the string and still moves `i` forward.
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Lower-casing as far as the comparisons below can tell: every phrase is
// ASCII, and the only non-ASCII characters whose lower case holds ASCII
// letters are the Kelvin sign (k) and the dotted capital I (i and a dot).
std::string lower_for_match(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = next_scalar(s, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (c == 0x212A) {
      out.push_back('k');
    } else if (c == 0x0130) {
      out += "i\xCC\x87";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// Letters for the first-word rule: ASCII letters, and from U+00AA up
// everything but the common punctuation, symbol and space blocks.
bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c < 0xAA) return false;
  if (c <= 0xBF) return c == 0xAA || c == 0xB5 || c == 0xBA;
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return c == 0x2071 || c == 0x207F;
  if (c >= 0x3000 && c <= 0x303F) return c == 0x3005 || c == 0x3006;
  if (c >= 0xFE10 && c <= 0xFE6F) return false;
  if (c >= 0xFF00 && c <= 0xFF20) return false;
  return true;
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) {
  return s.find(p) != std::string_view::npos;
}

}  // namespace

bool is_narration_line(std::string_view line) {
  std::string_view text = trim(line);
  for (;;) {
    if (!text.empty() && (text.front() == '-' || text.front() == '*' || text.front() == ' ')) {
      text.remove_prefix(1);
    } else if (starts_with(text, "\xE2\x80\xA2")) {
      text.remove_prefix(3);
    } else {
      break;
    }
  }
  // The loop stops at a tab, so "-\tLet me look" still has whitespace in front here; without this
  // second trim the opener would not match.
  text = trim(text);
  if (text.empty()) return false;

  const std::string lower = lower_for_match(text);
  static constexpr std::array<std::string_view, 15> kOpeners = {
      "i'll",  "i will", "i'm ",   "i am ",    "i've ",    "i'd ",    "i need", "let me",
      "let's", "let us", "now i ", "first, i", "first i ", "next, i", "then i "};
  for (auto p : kOpeners)
    if (starts_with(lower, p)) return true;
  static constexpr std::array<std::string_view, 6> kInside = {" i'll ",   " i will ", " i'm ",
                                                              " i read ", " let me ", " let's "};
  for (auto p : kInside)
    if (contains(lower, p)) return true;

  // Only the unbroken run of letters at the start counts as the word: "Verify: tests" gives
  // verify, while "Tests pass" gives tests, which is not in the list. A line that starts with a
  // digit leaves `end` at 0 and the word empty.
  std::size_t i = 0, end = 0;
  while (i < text.size()) {
    std::size_t at = i;
    if (!is_letter(next_scalar(text, at))) break;
    i = at;
    end = i;
  }
  const std::string word = lower_for_match(text.substr(0, end));
  static constexpr std::array<std::string_view, 10> kChecking = {
      "review", "verify",  "confirm", "report", "ensure",
      "check",  "examine", "audit",   "test",   "validate"};
  bool checking = false;
  for (auto w : kChecking) checking = checking || word == w;
  if (!checking) return false;
  static constexpr std::array<std::string_view, 11> kDone = {
      "added", "built", "wired",   "shipped", "implemented", "created",
      "done",  "fixed", "updated", "removed", "merged"};
  // These are looked for anywhere in the line, also inside longer words, so "Check rebuilt index"
  // holds built and is not narration, while "Check the index" is.
  for (auto w : kDone)
    if (contains(lower, w)) return false;
  return true;
}

}  // namespace qb::ledger
