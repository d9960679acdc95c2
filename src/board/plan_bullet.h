#pragma once
// The text rules every reader of a Lead's plan shares: what a list item is and
// how trailing tags such as "(role: coder)" are cut off a bullet.
//
//   plan_list_item_text("  - Build the menu (role: coder)")  // "Build the menu (role: coder)"
//   strip_plan_bullet_tags("Build the menu (role: Coder) (after: Draw the art)")
//   // {title "Build the menu", role "Coder", after {"Draw the art"}}

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::agents {

struct PlanBulletTags {
  std::string title;
  std::optional<std::vector<std::string>> after;
  std::optional<std::string> role;
  std::optional<std::string> key;
  std::optional<std::string> milestone;
  friend bool operator==(const PlanBulletTags&, const PlanBulletTags&) = default;
};

// The text of a "- x", "* x", "1. x" or "1) x" line, trimmed; none otherwise.
std::optional<std::string> plan_list_item_text(std::string_view line);

// Splits trailing tags off the bullet, rightmost first, each kind once. A
// bullet whose parentheses are nested around a tag or unbalanced keeps its
// whole text and no tags (with a warning), so that a tag inside a reference is
// never read as the bullet's own.
PlanBulletTags strip_plan_bullet_tags(std::string_view bullet);

// Leading white space (Unicode) removed.
std::string_view trim_start_white_space(std::string_view text);

}  // namespace qb::agents
