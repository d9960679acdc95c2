/*
 * Converts, trims and checks text, working out UTF-8 from the bytes by hand. There are two
 * decoders: decode_at serves trimming, where a sequence it cannot read ends the trim, and
 * utf8_sequence_at applies the well-formedness rules behind is_valid_utf8 and valid_utf8. The
 * functions share no state. Those that return a view point into the caller's text, which must
 * outlive the result.
 */
#include "util/text.h"

#include <string>
#include <system_error>
#include <utility>

namespace qb {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

std::string os_error_text(int err) {
  return errno_text(err) + " (os error " + std::to_string(err) + ")";
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `at` and its length in bytes; length 0 when
// the bytes there are not valid UTF-8.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > s.size()) return {0, 0};
  // The shift leaves the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
  char32_t c = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, length};
}

// The start of the code point that ends just before `end`, or npos.
std::size_t start_before(std::string_view s, std::size_t end) {
  std::size_t at = end;
  // No sequence is longer than four bytes, so four continuation bytes in a row end the search
  // without a start.
  for (int n = 0; n < 4 && at > 0; ++n) {
    --at;
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80) return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, length] = decode_at(text, begin);
    if (length == 0 || !is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t at = start_before(text, end);
    // `at` can fall before `begin` when a stray continuation byte follows trimmed white space: for
    // a space and then 0x80, begin is 1 and at is 0.
    if (at == std::string_view::npos || at < begin) break;
    auto [c, length] = decode_at(text, at);
    // The code point must reach exactly to `end`. In x, space, 0x80 the space has length 1 against
    // a gap of 2, so trimming stops.
    if (length != end - at || !is_white_space(c)) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

// Each continuation byte carries six bits and the lead byte the rest: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// The length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes
// there are not one.
std::size_t utf8_sequence_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t extra = 0;
  char32_t code = 0;
  if (c < 0x80) {
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    code = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop reads ahead: a text that ends inside a sequence gives 0.
  if (i + extra >= text.size()) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  // Two-byte forms need no test here, since the leads 0xC0 and 0xC1 were refused above. ED A0 80
  // decodes to 0xD800, a surrogate, and gives 0.
  const bool overlong = (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return extra + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_at(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_at(text, i);
    if (n == 0) {
      // The scan resumes at the very next byte, so a text cut off after E2 82 yields two
      // replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view first_utf8_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut comes at the lead byte of character n + 1: for n = 2 in the bytes h, C3 A9, y it
    // falls at index 3.
    if (count++ == n) return text.substr(0, i);
  }
  return text;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // As unsigned char, b >> 4 stays within 0 to 15; a negative char would index outside kDigits.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace qb
