/*
 * Decides which events are logged, from a list of level thresholds per target prefix. parse turns
 * the text into ranks and sorts the prefixes by length; allows then takes the first prefix that
 * matches and falls back to the global rank. from_env_value puts default_filter in place of a
 * value that is absent or cannot be used.
 */
#include "log/filter.h"
#include "util/text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace qb::log {

namespace {

// Equals the index of "off" in parse_level's name table, which is how a parsed "off" is
// recognised.
constexpr std::uint8_t kOffRank = 5;

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The index of the name is the rank, so the table must keep the order of the Level values: "WARN"
// gives 3. Only the input is lowered, so the names in the table must be lower case.
std::optional<std::uint8_t> parse_level(std::string_view word) {
  static constexpr std::array<std::string_view, 6> kNames = {"trace", "debug", "info",
                                                             "warn",  "error", "off"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const std::string_view name = kNames[i];
    if (word.size() == name.size() &&
        std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return static_cast<std::uint8_t>(i);
    }
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::none_of(target.begin(), target.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '=' || c == '[' || c == ']' ||
           c == '{' || c == '}' || c == '"';
  });
}

}  // namespace

LevelFilter LevelFilter::default_filter() {
  LevelFilter filter;
  filter.global_ = static_cast<std::uint8_t>(Level::Info);
  filter.targeted_.push_back(
      {std::string(kDbPoolAcquireTarget), static_cast<std::uint8_t>(Level::Error)});
  return filter;
}

// "warn,net=debug,net::http=off" gives global rank 3 and the directives net::http with 5, then net
// with 1. Empty items are skipped, so a trailing comma does no harm, and a later bare level
// replaces an earlier one.
std::optional<LevelFilter> LevelFilter::parse(std::string_view text) {
  LevelFilter filter;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto rank = parse_level(item);
        if (!rank) return std::nullopt;
        filter.global_ = *rank;
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        // The split is at the first '=', so a second one ends up in the level word and fails the
        // parse.
        auto rank = parse_level(trim(item.substr(eq + 1)));
        if (!rank || !valid_target(target)) return std::nullopt;
        // A later directive for the same target replaces the earlier one.
        auto same = std::find_if(filter.targeted_.begin(), filter.targeted_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != filter.targeted_.end()) {
          same->min_rank = *rank;
        } else {
          filter.targeted_.push_back({std::string(target), *rank});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // allows stops at the first match, so a longer prefix must stand before a shorter one. Two
  // different targets of equal length cannot both match, so their order does not matter.
  std::stable_sort(
      filter.targeted_.begin(), filter.targeted_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

LevelFilter LevelFilter::from_env_value(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return default_filter();
  auto parsed = parse(value);
  return parsed ? std::move(*parsed) : default_filter();
}

// The first matching prefix decides alone, even where the global level would let the event
// through. The match is on plain text: "net" covers "network" as well as "net::http".
bool LevelFilter::allows(Level level, std::string_view target) const noexcept {
  const auto rank = static_cast<std::uint8_t>(level);
  for (const Directive& directive : targeted_) {
    if (target.starts_with(directive.target)) {
      return directive.min_rank != kOffRank && rank >= directive.min_rank;
    }
  }
  return global_ && *global_ != kOffRank && rank >= *global_;
}

}  // namespace qb::log
