/*
 * Rewrites reported plan entries in place: for each item it tries the bracket form, then the
 * numbered form, and strips the trailing tags from whatever title is left. An entry with neither
 * prefix nor tags passes through unchanged.
 */
#include "agents/plan/plan_entries.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "board/plan_bullet.h"
#include "util/text.h"

namespace qb::agents {
namespace {

struct Prefix {
  std::string phase;
  std::string title;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view skip_spaces(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

// Splits at the first separator and needs text on both sides, so "[Setup]" alone gives no prefix.
std::optional<Prefix> split_at(std::string_view text, char separator) {
  auto at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  auto phase = trim_white_space(text.substr(0, at));
  auto title = trim_white_space(text.substr(at + 1));
  if (phase.empty() || title.empty()) return std::nullopt;
  return Prefix{std::string(phase), std::string(title)};
}

// "[Phase] title"
std::optional<Prefix> bracket_prefix(std::string_view text) {
  if (!text.starts_with('[')) return std::nullopt;
  auto prefix = split_at(text.substr(1), ']');
  return prefix;
}

// "Phase 2: Name: title" (the separator after the number may be ':', '-' or '.')
std::optional<Prefix> numbered_prefix(std::string_view text) {
  // The size check comes first because text[5] is read here.
  if (text.size() < 6 || ascii_lower(text.substr(0, 5)) != "phase" || !is_space(text[5]))
    return std::nullopt;
  std::string_view rest = skip_spaces(text.substr(6));
  if (rest.empty() || !is_digit(rest.front())) return std::nullopt;
  while (!rest.empty() && is_digit(rest.front())) rest.remove_prefix(1);
  rest = skip_spaces(rest);
  if (!rest.empty() && (rest.front() == ':' || rest.front() == '-' || rest.front() == '.'))
    rest.remove_prefix(1);
  // "Phase 2: Audio: Add music" has become "Audio: Add music" by now, giving phase "Audio" and
  // title "Add music". "Phase 2: Add music" has no second colon, so it gives no prefix and keeps
  // its whole text.
  return split_at(skip_spaces(rest), ':');
}

// Only tags that are present overwrite a field, so a role or milestone the item already had
// survives an entry without that tag.
void take_tags(events::PlanItem& item, PlanBulletTags tags) {
  item.text = std::move(tags.title);
  if (tags.after) item.depends_on = std::move(tags.after);
  if (tags.role) item.role = std::move(tags.role);
  if (tags.key) item.phase_key = std::move(tags.key);
  if (tags.milestone) item.milestone = std::move(tags.milestone);
}

}  // namespace

std::vector<events::PlanItem> apply_plan_entry_prefixes(std::vector<events::PlanItem> items) {
  for (auto& item : items) {
    auto prefix = bracket_prefix(item.text);
    if (!prefix) prefix = numbered_prefix(item.text);
    if (prefix) {
      item.phase = std::move(prefix->phase);
      take_tags(item, strip_plan_bullet_tags(prefix->title));
      continue;
    }
    PlanBulletTags tags = strip_plan_bullet_tags(item.text);
    // Leaves the item's original text as it was, rather than the title the tag parser returned.
    if (!tags.after && !tags.role && !tags.key && !tags.milestone) continue;
    take_tags(item, std::move(tags));
  }
  return items;
}

}  // namespace qb::agents
