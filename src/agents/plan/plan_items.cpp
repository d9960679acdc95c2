/*
 * Turns plan text into items in up to three attempts: a pass that collects tasks under phase
 * headings, a flat pass over list items, and at last the whole text as one item. A pass reads line
 * by line and keeps the current phase and the last opened task as state, so the order of the lines
 * decides where goals, details and nested bullets go. Line and item limits bound each pass.
 */
#include "agents/plan/plan_items.h"

#include <algorithm>
#include <optional>
#include <string>

#include "board/plan_bullet.h"
#include "util/text.h"

namespace qb::agents {
namespace {

using events::PlanItem;

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// lower_word must already be in lower case, since only the text is folded.
bool starts_with_word(std::string_view text, std::string_view lower_word) {
  return text.size() >= lower_word.size() &&
         ascii_lower(text.substr(0, lower_word.size())) == lower_word;
}

std::size_t leading_space_chars(std::string_view line) {
  std::string_view rest = trim_start_white_space(line);
  std::string_view skipped = line.substr(0, line.size() - rest.size());
  std::size_t n = 0;
  // Counts characters, not bytes, so a multi-byte space is one step of indent; a tab is one as
  // well.
  for (char c : skipped)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// "keyword" + optional white space + ':' + a non-empty rest.
std::optional<std::string_view> keyword_line(std::string_view text, std::string_view keyword) {
  if (!starts_with_word(text, keyword)) return std::nullopt;
  std::string_view rest = trim_start_white_space(text.substr(keyword.size()));
  if (!rest.starts_with(':')) return std::nullopt;
  std::string_view value = trim_white_space(rest.substr(1));
  if (value.empty()) return std::nullopt;
  return value;
}

struct Heading {
  std::string title;
  std::optional<std::string> key;
  std::optional<std::string> milestone;
};

// For "## **Phase 2: Audio**" the hashes and the opening stars go, then "Phase", the digits and
// the colon, and last the closing stars, leaving "Audio". Hashes are optional, up to four. The
// number must be there but is not kept.
std::optional<Heading> phase_heading(std::string_view text) {
  std::size_t hashes = 0;
  while (hashes < text.size() && text[hashes] == '#') ++hashes;
  if (hashes > 4) return std::nullopt;
  std::string_view rest = trim_start_white_space(text.substr(hashes));
  if (rest.starts_with("**")) rest.remove_prefix(2);
  if (!starts_with_word(rest, "phase")) return std::nullopt;
  rest.remove_prefix(5);
  if (rest.empty() || !is_ascii_space(rest[0])) return std::nullopt;
  rest = trim_start_white_space(rest.substr(1));
  std::size_t digits = 0;
  while (digits < rest.size() && is_digit(rest[digits])) ++digits;
  if (digits == 0) return std::nullopt;
  rest = trim_start_white_space(rest.substr(digits));
  if (rest.empty() || (rest[0] != ':' && rest[0] != '.' && rest[0] != '-')) return std::nullopt;
  rest = trim_white_space(rest.substr(1));
  while (rest.ends_with("**")) rest = trim_white_space(rest.substr(0, rest.size() - 2));
  if (rest.empty()) return std::nullopt;
  PlanBulletTags tags = strip_plan_bullet_tags(rest);
  return Heading{std::move(tags.title), std::move(tags.key), std::move(tags.milestone)};
}

struct Phase {
  std::string title;
  std::optional<std::string> goal;
  std::optional<std::string> key;
  std::optional<std::string> milestone;
};

// Good for one run: run() moves the collected items out and does not reset the state.
class Pass {
 public:
  explicit Pass(bool phased) : phased_(phased) {}

  std::vector<PlanItem> run(std::string_view text) {
    std::size_t lines = 0;
    std::size_t from = 0;
    // The item limit is tested before each line, so once the last permitted task is added, its own
    // detail lines are no longer read.
    while (from <= text.size() && lines < kPlanMaxLines && items_.size() < kPlanMaxItems) {
      std::size_t end = text.find('\n', from);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(from, end - from);
      if (line.ends_with('\r')) line.remove_suffix(1);
      ++lines;
      if (!take(line)) break;
      if (end == text.size()) break;
      from = end + 1;
    }
    return std::move(items_);
  }

 private:
  // False ends the pass.
  bool take(std::string_view raw) {
    std::string_view line = trim_start_white_space(raw);
    if (is_marker_line(line)) {
      // A marker line ends the flat pass. The phased pass only closes the current phase and then
      // ignores lines until the next heading.
      if (!phased_) return false;
      phase_.reset();
      open_ = false;
      return true;
    }
    if (phased_) {
      if (auto heading = phase_heading(line)) {
        phase_ = Phase{std::move(heading->title), std::nullopt, std::move(heading->key),
                       std::move(heading->milestone)};
        // Closes the open task, so an indented bullet right below a heading starts a new task
        // instead of joining the previous phase's last one.
        open_ = false;
        return true;
      }
      // Nothing counts before the first heading. Text without headings therefore yields no items
      // here, which sends parse_plan_items on to the flat pass.
      if (!phase_) return true;
      if (auto goal = keyword_line(line, "goal")) {
        // Tasks copy the goal when they are added, so a goal line below a task reaches only the
        // tasks after it.
        phase_->goal = std::string(*goal);
        return true;
      }
    }
    if (auto item = plan_list_item_text(raw)) {
      std::size_t indent = leading_space_chars(raw);
      // Bullets indented deeper than the open task become its detail. With A at indent 0, B at 2
      // and C at 4, A gets "- B\n- C": open_indent_ stays at A's indent, so deeper levels flatten
      // into one list.
      if (open_ && indent > open_indent_ && !items_.empty()) {
        PlanItem& task = items_.back();
        std::string detail = task.detail.value_or("");
        if (!detail.empty()) detail.push_back('\n');
        detail += "- ";
        detail += *item;
        task.detail = std::string(first_utf8_chars(detail, kPlanDetailMaxChars));
      } else {
        add_task(*item);
        open_ = true;
        open_indent_ = indent;
      }
      return true;
    }
    if (auto detail = keyword_line(line, "detail")) {
      // Fills only a missing detail, so the first detail line wins and nested bullets are not
      // overwritten. Bullets that follow are still appended to it.
      if (!items_.empty() && !items_.back().detail)
        items_.back().detail = std::string(first_utf8_chars(*detail, kPlanDetailMaxChars));
    }
    return true;
  }

  void add_task(std::string_view text) {
    PlanBulletTags tags = strip_plan_bullet_tags(text);
    PlanItem item;
    item.text = std::move(tags.title);
    item.depends_on = std::move(tags.after);
    item.role = std::move(tags.role);
    item.phase_key = std::move(tags.key);
    item.milestone = std::move(tags.milestone);
    if (phase_) {
      item.phase = phase_->title;
      item.phase_goal = phase_->goal;
      // The bullet's own key and milestone take precedence; the heading's values only fill the
      // gaps.
      if (!item.phase_key) item.phase_key = phase_->key;
      if (!item.milestone) item.milestone = phase_->milestone;
    }
    items_.push_back(std::move(item));
  }

  bool phased_;
  std::optional<Phase> phase_;
  bool open_ = false;
  std::size_t open_indent_ = 0;
  std::vector<PlanItem> items_;
};

}  // namespace

bool is_marker_line(std::string_view line) {
  std::string_view rest = trim_start_white_space(line);
  std::size_t skip = 0;
  while (skip < rest.size() && (rest[skip] == '*' || rest[skip] == '`' || rest[skip] == '#'))
    ++skip;
  rest = trim_start_white_space(rest.substr(skip));
  if (!rest.starts_with("quillbark_")) return false;
  rest.remove_prefix(10);
  // The name after the prefix must be non-empty and reach its colon without white space:
  // "quillbark_done: x" is a marker, "quillbark_: x" and "quillbark_done x:" are not.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (is_ascii_space(rest[i])) return false;
    if (rest[i] == ':') return i > 0;
  }
  return false;
}

std::vector<PlanItem> parse_plan_items(std::string_view text) {
  // The phased pass must come first, because the flat pass would also accept a phased plan's
  // bullets but lose their phases. Headings without any task fall through to the flat pass too.
  if (auto phased = Pass(true).run(text); !phased.empty()) return phased;
  if (auto flat = Pass(false).run(text); !flat.empty()) return flat;
  std::string_view whole = trim_white_space(text);
  if (whole.empty()) return {};
  PlanItem item;
  // Plain prose becomes a single item with its text trimmed; tags are not read out of it. Blank
  // text has already returned an empty list.
  item.text = std::string(whole);
  return {std::move(item)};
}

Result<std::vector<PlanItem>> plan_structure_parse(std::string text) {
  return parse_plan_items(text);
}

}  // namespace qb::agents
