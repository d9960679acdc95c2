/*
 * Reduces card titles to a form in which small differences in typing vanish. Each step builds on
 * the one before: cleaning, then lower-casing, then splitting into words, all by code point rather
 * than by byte.
 */
#include "board/card_title_text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace qb::plan_text {

namespace {

bool is_dropped_quote(UChar32 c) {
  return c == U'"' || c == U'\'' || c == U'`' || c == 0x2018 || c == 0x2019 || c == 0x201C ||
         c == 0x201D;
}

}  // namespace

std::string clean_card_title(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  bool pending_space = false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(title.data());
  const auto length = static_cast<std::int32_t>(title.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      // A space is owed only once something has been written, and it is paid before the next kept
      // character, so leading white space vanishes and a run becomes one space.
      pending_space = !out.empty();
      continue;
    }
    // The owed space survives a dropped quote: don't becomes dont, while a " b becomes a b.
    if (c >= 0 && is_dropped_quote(c)) continue;
    if (pending_space) out.push_back(' ');
    pending_space = false;
    // Copies the source bytes, so malformed UTF-8, for which c is negative, passes through
    // unchanged.
    out.append(title.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ':')) out.pop_back();
  // The words were joined with single spaces, so only one can trail here.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  wide.toLower();
  std::string out;
  wide.toUTF8String(out);
  return out;
}

std::string normalize_card_title(std::string_view title) {
  return unicode_lower(clean_card_title(title));
}

std::vector<std::string> match_words(std::string_view text) {
  const std::string norm = normalize_card_title(text);
  // Starts with one empty word so that out.back() is valid at once. "Fix: jump-pad" yields fix, an
  // empty word, jump and pad; the empty one is erased at the end.
  std::vector<std::string> out(1);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(norm.data());
  const auto length = static_cast<std::int32_t>(norm.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && !u_isalnum(c)) {
      out.emplace_back();
      continue;
    }
    out.back().append(norm, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  std::erase_if(out, [](const std::string& w) { return w.empty(); });
  return out;
}

}  // namespace qb::plan_text
