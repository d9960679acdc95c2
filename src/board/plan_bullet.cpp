/*
 * Recognises list markers at the start of a line and cuts tags from the end of a bullet by
 * scanning the text. The tag cutter first checks the parentheses of the whole bullet, then works
 * from right to left on a view that shrinks with each tag, copying values out as it goes. Whenever
 * it finds nothing it can use, the bullet comes back whole with no tags.
 */
#include "board/plan_bullet.h"

#include <array>

#include "log/log.h"
#include "util/text.h"

namespace qb::agents {
namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::plan";

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

enum Tag : std::size_t { After, Role, Key, Milestone, TagCount };
constexpr std::array<std::string_view, TagCount> kOpeners = {"(after", "(role", "(key",
                                                             "(milestone"};

bool opens_tag(std::string_view lower, std::size_t at) {
  for (auto opener : kOpeners)
    if (lower.substr(at).starts_with(opener)) return true;
  return false;
}

// Plain nesting passes, as in "(see (a))", but a tag opening inside other parentheses fails, as in
// "(after: x (role: y))". A closing parenthesis before its opener fails at once, even if the
// totals match.
bool parentheses_balanced(std::string_view lower) {
  long depth = 0;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] == ')') {
      if (--depth < 0) return false;
    } else if (lower[i] == '(') {
      if (depth > 0 && opens_tag(lower, i)) return false;
      ++depth;
    }
  }
  return depth == 0;
}

// Leading white space stays, so positions in the result match those in the input.
std::string_view trim_end(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
}

PlanBulletTags verbatim(std::string_view bullet) {
  PlanBulletTags out;
  out.title = std::string(bullet);
  return out;
}

}  // namespace

std::string_view trim_start_white_space(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  // Blank input gives an empty view at the end of the text, still pointing into it.
  if (trimmed.empty()) return text.substr(text.size());
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

std::optional<std::string> plan_list_item_text(std::string_view line) {
  std::string_view rest = trim_start_white_space(line);
  if (rest.starts_with('-') || rest.starts_with('*')) {
    rest.remove_prefix(1);
  } else {
    std::size_t digits = 0;
    while (digits < rest.size() && is_ascii_digit(rest[digits])) ++digits;
    if (digits == 0 || digits >= rest.size() || (rest[digits] != '.' && rest[digits] != ')'))
      return std::nullopt;
    rest.remove_prefix(digits + 1);
  }
  // The marker must be followed by white space, so "-x" and "1.5 m" are not items.
  if (rest.empty() || trim_start_white_space(rest).size() == rest.size()) return std::nullopt;
  std::string_view item = trim_white_space(rest);
  if (item.empty()) return std::nullopt;
  return std::string(item);
}

PlanBulletTags strip_plan_bullet_tags(std::string_view bullet) {
  // ASCII lowering keeps every byte position, so cuts found in the lowered
  // copy apply to the original.
  const std::string lower = ascii_lower(bullet);
  if (!parentheses_balanced(lower)) {
    QB_WARN(kTarget,
            "plan bullet has nested or unbalanced tag parentheses; refusing to strip tags and "
            "keeping the bullet verbatim (a nested (after:) ref would otherwise assign this card "
            "its DEPENDENCY's role)");
    return verbatim(bullet);
  }

  PlanBulletTags out;
  std::array<bool, TagCount> taken{};
  bool any = false;
  std::string_view text = trim_end(bullet);
  while (text.ends_with(')')) {
    // Text is only ever cut at its end, so the lowered copy cut to the same length lines up with
    // it.
    std::string_view low = std::string_view(lower).substr(0, text.size());
    std::size_t best = std::string_view::npos;
    std::size_t which = TagCount;
    for (std::size_t t = 0; t < TagCount; ++t) {
      std::size_t at = low.rfind(kOpeners[t]);
      // The rightmost opener of any kind wins, which makes the last tag come off first.
      if (at != std::string_view::npos && (best == std::string_view::npos || at > best)) {
        best = at;
        which = t;
      }
    }
    // A second tag of one kind ends the loop: "X (role: a) (role: b)" gives role "b" and title "X
    // (role: a)".
    if (which == TagCount || taken[which]) break;
    std::size_t value_from = best + kOpeners[which].size();
    std::string_view value =
        trim_start_white_space(text.substr(value_from, text.size() - 1 - value_from));
    // Without a colon, or with nothing after it, the text stays in the title.
    if (!value.starts_with(':')) break;
    value = trim_white_space(value.substr(1));
    if (value.empty()) break;
    switch (which) {
      case After:
        // The whole value is one reference; commas in it do not split it.
        out.after = std::vector<std::string>{std::string(value)};
        break;
      case Role:
        out.role = std::string(value);
        break;
      case Key:
        out.key = std::string(value);
        break;
      default:
        out.milestone = std::string(value);
        break;
    }
    taken[which] = true;
    any = true;
    text = trim_end(text.substr(0, best));
  }
  // A bullet made only of tags would leave an empty title, so it keeps its text and the tags found
  // are dropped.
  if (!any || trim_white_space(text).empty()) return verbatim(bullet);
  out.title = std::string(text);
  return out;
}

}  // namespace qb::agents
