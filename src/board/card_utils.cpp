/*
 * Small building blocks for putting cards on a board: a cycle check over dependencies, a key that
 * tells repeated requests apart from new ones, a walk over phases by name, and the making of phase
 * objects and titles. They work on their arguments alone; the phase walk keeps its place in the
 * caller's cursor.
 */
#include "board/card_utils.h"

#include <unordered_map>

#include "board/card_title_text.h"
#include "util/text.h"

namespace qb::course {

namespace {

constexpr std::size_t kTitleLimit = 200;
// 197 characters plus the three dots make exactly the limit of 200.
constexpr std::size_t kTitleCut = 197;

// The search resumes after the inserted text, so a replacement is not scanned again. The text
// searched for must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Counts code points by skipping UTF-8 continuation bytes, so an em dash counts as one, not three.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::optional<std::string_view> phase_name(const CoursePhase& phase) {
  if (auto title = phase.title()) return title;
  return text_member(phase.other, "name");
}

}  // namespace

std::vector<DependencyItem> card_dependency_items(const std::vector<CourseCard>& cards) {
  std::vector<DependencyItem> items;
  for (const auto& card : cards) {
    auto id = card.id();
    if (!id) continue;
    items.push_back({std::string(*id), card.depends_on.value_or(std::vector<std::string>{})});
  }
  return items;
}

// Repeatedly removes items whose prerequisites are all gone, until a pass removes nothing; what is
// left is on a cycle or waits for one. With a needing b and b needing a, the first pass removes
// nothing and 2 remain. The index views the ids inside items, and for a duplicate id it keeps the
// first item.
bool depends_on_graph_is_cyclic(const std::vector<DependencyItem>& items) {
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < items.size(); ++i) index.try_emplace(items[i].id, i);
  std::vector<bool> removed(items.size(), false);
  std::size_t left = items.size();
  bool progressed = true;
  while (progressed && left > 0) {
    progressed = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (removed[i]) continue;
      bool removable = true;
      for (const auto& pre : items[i].prerequisites) {
        auto it = index.find(pre);
        if (it == index.end() || it->second == i || removed[it->second]) continue;
        removable = false;
        break;
      }
      if (!removable) continue;
      removed[i] = true;
      --left;
      progressed = true;
    }
  }
  return left > 0;
}

std::string request_match_key(std::string_view title, std::optional<std::string_view> body,
                              std::string_view milestone_id) {
  std::string key = plan_text::normalize_card_title(title);
  // The separator keeps the parts apart, so title "ab" with body "c" differs from "a" with "bc".
  key.push_back('\x1f');
  key += plan_text::normalize_card_title(body.value_or(""));
  key.push_back('\x1f');
  key += trim_white_space(milestone_id);
  return key;
}

std::optional<std::size_t> phase_position_by_title(const Board& phases, std::size_t& cursor,
                                                   std::string_view name) {
  while (cursor < phases.size()) {
    // The cursor moves before the comparison, so a repeated call cannot find the same phase twice.
    // For phases A, B, A, the name A gives 0, then 2, then none.
    const std::size_t at = cursor++;
    if (phase_name(phases[at]) == name) return at;
  }
  return std::nullopt;
}

boost::json::object request_phase_object(std::string_view phase_id) {
  boost::json::object phase;
  phase["id"] = boost::json::string(phase_id);
  phase["name"] = "Requests";
  phase["desc"] = "";
  return phase;
}

std::string followup_card_title(std::string_view text) {
  std::string bare(text);
  replace_all(bare, "**", "");
  std::string title = plan_text::clean_card_title(bare);
  // Needs the single spaces left by clean_card_title, and must precede the bare dash rule, which
  // would otherwise turn the spaced dashes into hyphens.
  replace_all(title, " \u2014 ", ", ");
  replace_all(title, "\u2014", "-");
  if (char_count(title) <= kTitleLimit) return title;
  std::string head(first_utf8_chars(title, kTitleCut));
  // A white space after the first character marks the last whole word.
  std::size_t cut = std::string::npos;
  // Runs from the last byte down to index 1. A single word longer than the limit has no space to
  // cut at and is split after 197 characters instead.
  for (std::size_t i = head.size(); i-- > 1;)
    if (head[i] == ' ') {
      cut = i;
      break;
    }
  if (cut != std::string::npos) {
    std::string word_cut(trim_white_space(std::string_view(head).substr(0, cut)));
    if (!word_cut.empty()) return word_cut + "...";
  }
  return head + "...";
}

}  // namespace qb::course
