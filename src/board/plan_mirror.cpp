/*
 * Compares the plan written in a project's mirror file with its stored board. The status path
 * reads the board, then the file, parses both and counts what each side lacks; when either cannot
 * be read the answer is "unavailable", never a difference. Names from both sides pass through
 * mirror_norm, and card titles first lose their trailing annotations, so a change to either step
 * must apply to both sides alike. Caps on lines, items and lengths bound the work and the result.
 */
#include "board/plan_mirror.h"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "board/board_helpers.h"
#include "board/card_title_text.h"
#include "board/course_store.h"
#include "board/plan_bullet.h"
#include "core/project_files/guarded_write.h"
#include "core/project_files/project_path.h"
#include "log/log.h"
#include "util/json/parse.h"
#include "util/text.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::plan_mirror";
constexpr std::string_view kMirrorRel = ".quillbark/plan.md";
constexpr std::array<std::string_view, 6> kStatuses = {"up-next", "doing", "awaiting",
                                                       "review",  "done",  "blocked"};

std::string_view trim_end(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
}

// A trailing "[status]" cut off `text`, when its content is a board status.
std::optional<std::string> take_status(std::string_view& text) {
  std::string_view t = trim_end(text);
  if (!t.ends_with(']')) return std::nullopt;
  auto open = t.rfind('[');
  if (open == std::string_view::npos) return std::nullopt;
  // The content is lowered but not trimmed: "[Done]" matches and "[ done ]" does not.
  const std::string inner = ascii_lower(t.substr(open + 1, t.size() - open - 2));
  if (std::ranges::find(kStatuses, inner) == kStatuses.end()) return std::nullopt;
  // The caller's view changes only here, so a label that is no status, such as "[wip]", stays in
  // the title.
  text = trim_end(t.substr(0, open));
  return inner;
}

// The label must be given in lower case. Spaces before the colon are allowed: "Goal : x" matches
// "goal", while "Goals: x" does not.
bool starts_with_label(std::string_view rest, std::string_view label) {
  if (rest.size() < label.size() || ascii_lower(rest.substr(0, label.size())) != label)
    return false;
  rest.remove_prefix(label.size());
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  return rest.starts_with(':');
}

// These lines stand for missing content; without this test they would be taken as the goal of
// their phase.
bool is_placeholder(std::string_view line) {
  return line == "(No tasks in this phase.)" || line == "(No phases yet.)" ||
         line == "(No readable plan content yet.)";
}

const boost::json::string* text_of(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

std::string_view view(const boost::json::string& s) {
  return {s.data(), s.size()};
}

}  // namespace

// Adds the tasks missing from phases the board has to those listed under phases it lacks.
std::size_t MirrorDelta::missing_task_count() const {
  std::size_t n = missing_cards.size();
  for (const auto& p : missing_phases) n += p.tasks.size();
  return n;
}

// Makes a key for comparison only; text meant for display keeps its written form.
std::string mirror_norm(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // Most names are ASCII; ICU only for the others.
  if (std::ranges::all_of(trimmed, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_lower(trimmed);
  return plan_text::unicode_lower(trimmed);
}

MirrorTask strip_mirror_bullet(std::string_view bullet) {
  MirrorTask task;
  const std::string_view end = trim_end(bullet);
  // Annotations end in one of these two characters, so other bullets skip the parsing and keep
  // their text as it is.
  if (!end.ends_with(')') && !end.ends_with(']')) {
    task.title = std::string(bullet);
    return task;
  }
  std::string text(bullet);
  // Tags after the status, the status, then tags before it: at most four
  // annotations in all, whichever order they were written in.
  for (int round = 0; round < 2; ++round) {
    // The second round serves tags written before the status. "Ship it (role: tester) [done]"
    // gives up "done" in the first round and the role in this one; "Ship it [done] (role: tester)"
    // is finished after the first.
    if (round > 0 && !trim_end(text).ends_with(')')) break;
    agents::PlanBulletTags tags = agents::strip_plan_bullet_tags(text);
    if (tags.role && !task.role) task.role = tags.role;
    text = tags.title;
    if (task.status) break;
    std::string_view rest = text;
    auto status = take_status(rest);
    if (!status) break;
    task.status = std::move(status);
    text = std::string(rest);
  }
  task.title = std::move(text);
  return task;
}

// Each failure gives none: no usable root, a failed or oversized read, or bytes that are not
// UTF-8. Only the oversized file is logged here.
std::optional<std::string> read_plan_mirror_file(const std::filesystem::path& root,
                                                 std::string_view project_id) {
  auto folder = project_files::canonical_project_root(root);
  if (!folder) return std::nullopt;
  auto text = project_files::read_project_file_capped(*folder, kMirrorRel, kPlanMirrorReadCap);
  if (!text) {
    if (text.error().kind == project_files::ProjectPathErrorKind::TooLarge) {
      // The size is looked up just for the log, and a failed lookup is logged as 0 instead of
      // throwing.
      std::error_code ec;
      const auto bytes = std::filesystem::file_size(root / kMirrorRel, ec);
      QB_WARN(kTarget,
              "plan-mirror: file exceeds the read cap; treating as unreadable (resolves to "
              "Unavailable, which is the honest answer - an unreadably large mirror is not "
              "evidence of agreement)",
              {"project_id", project_id}, {"bytes", ec ? std::uint64_t{0} : std::uint64_t{bytes}},
              {"cap", kPlanMirrorReadCap});
    }
    return std::nullopt;
  }
  if (!is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

rt::Task<std::optional<std::string>> read_plan_mirror(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id) {
  auto root = co_await resolve_project_root(std::move(registry), project_id);
  if (!root) {
    QB_WARN(kTarget, "plan-mirror reconcile: project root unresolved; nothing to reconcile",
            {"project_id", project_id}, {"error", root.error().message()});
    co_return std::nullopt;
  }
  // The file is read through run_blocking so that disk access does not hold up the coroutine's
  // thread. The job owns copies of the root and the id and refers to nothing in this frame.
  auto job = [root = *root, project_id] { return read_plan_mirror_file(root, project_id); };
  auto text = co_await rt::run_blocking(std::move(job));
  if (!text) co_return std::nullopt;
  co_return std::move(*text);
}

// Builds phases from "## " headings and attaches the lines below to the latest one. Text before
// the first heading is ignored, and reading stops at the line cap.
MirrorPlan parse_plan_mirror(std::string_view text) {
  MirrorPlan plan;
  std::size_t tasks = 0;
  bool has_task = false;
  std::size_t lines = 0;
  while (!text.empty() && lines < kPlanMirrorMaxLines) {
    ++lines;
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::string_view lead = agents::trim_start_white_space(line);
    if (lead.starts_with("## ")) {
      std::string_view rest = lead.substr(3);
      // Blank headings and those whose text starts with "#" open no phase; they fall through to
      // the rules for ordinary lines.
      if (!rest.starts_with('#') && !trim_white_space(rest).empty()) {
        if (plan.size() < kPlanMirrorMaxItems) {
          plan.push_back({std::string(first_utf8_chars(trim_white_space(rest), 200)), {}, {}});
          has_task = false;
        }
        continue;
      }
    }
    // Indented lines are details of a task, so they become neither tasks nor goals.
    if (plan.empty() || trim_white_space(line).empty() || lead.size() != line.size()) continue;
    if (auto item = agents::plan_list_item_text(line)) {
      // Bullets such as "- Goal: ..." and "- Depends on: ..." describe the phase and would
      // otherwise be counted as tasks.
      if (starts_with_label(*item, "depends on") || starts_with_label(*item, "goal")) continue;
      // The count runs over the whole text, not per phase.
      if (tasks < kPlanMirrorMaxItems) {
        plan.back().tasks.push_back(strip_mirror_bullet(*item));
        ++tasks;
      }
      // Set even for a task beyond the cap, so that plain text after it is not taken as the goal.
      has_task = true;
      continue;
    }
    std::string_view trimmed = trim_white_space(line);
    // Only the first plain line between a heading and its first task becomes the goal.
    if (!plan.back().goal && !has_task && !is_placeholder(trimmed))
      plan.back().goal = std::string(first_utf8_chars(trimmed, 600));
  }
  return plan;
}

// Blank text is not readable, though course_blob_is_empty calls it empty. "[]" is both readable
// and empty, and broken JSON is neither.
bool board_text_is_readable(std::string_view text) {
  if (trim_white_space(text).empty()) return false;
  auto v = json::parse(text);
  return v && v->is_array();
}

bool course_blob_is_empty(std::string_view text) {
  if (trim_white_space(text).empty()) return true;
  auto v = json::parse(text);
  return v && v->is_array() && v->get_array().empty();
}

std::optional<MirrorDelta> plan_mirror_delta(std::string_view mirror_text,
                                             std::string_view board_text) {
  if (trim_white_space(board_text).empty()) return std::nullopt;
  auto board = json::parse(board_text);
  // Without a readable board there is no answer; comparing against nothing would report the entire
  // mirror as missing.
  if (!board || !board->is_array()) return std::nullopt;
  return plan_mirror_delta(mirror_text, board->get_array());
}

MirrorDelta plan_mirror_delta(std::string_view mirror_text, const boost::json::array& board) {
  // Card titles are pooled over all phases, so a card that sits in another phase on the board does
  // not count as missing.
  std::set<std::string> phase_names, cards;
  // The sets sort their entries; this list keeps board order and the written names for the result.
  std::vector<std::pair<std::string, std::string>> names;  // (as written, norm)
  for (const auto& p : board) {
    if (!p.is_object()) continue;
    const auto& phase = p.get_object();
    if (const auto* name = text_of(phase, "name")) {
      std::string n = mirror_norm(view(*name));
      if (phase_names.insert(n).second) names.emplace_back(std::string(view(*name)), n);
    }
    const auto* list = phase.if_contains("cards");
    if (!list || !list->is_array()) continue;
    for (const auto& c : list->get_array()) {
      if (!c.is_object()) continue;
      const auto* title = text_of(c.get_object(), "title");
      // A card without a title is matched by its id.
      if (!title) title = text_of(c.get_object(), "id");
      // Board titles may carry annotations too: "Ship it (role: tester)" must match a mirror task
      // titled "Ship it".
      if (title) cards.insert(mirror_norm(strip_mirror_bullet(view(*title)).title));
    }
  }

  const MirrorPlan mirror = parse_plan_mirror(mirror_text);
  MirrorDelta delta;
  std::set<std::string> seen;
  std::size_t listed = 0;
  auto missing = [&](const MirrorTask& t) {
    // Inserting while testing also marks the title as known, so a task listed twice in the mirror
    // is reported once.
    const bool absent = cards.insert(mirror_norm(t.title)).second;
    if (!absent || listed >= kPlanMirrorMaxItems) return false;
    ++listed;
    return true;
  };
  for (const auto& phase : mirror) {
    const std::string norm = mirror_norm(phase.title);
    if (!seen.insert(norm).second) continue;
    if (phase_names.contains(norm)) {
      for (const auto& t : phase.tasks)
        if (missing(t)) delta.missing_cards.emplace_back(norm, t);
      continue;
    }
    if (delta.missing_phases.size() >= kPlanMirrorMaxItems) break;
    // A phase the board lacks is reported even if all its tasks exist elsewhere; the copy lists
    // only those that do not.
    MirrorPhase copy{phase.title, phase.goal, {}};
    for (const auto& t : phase.tasks)
      if (missing(t)) copy.tasks.push_back(t);
    delta.missing_phases.push_back(std::move(copy));
  }
  for (const auto& [written, norm] : names) {
    if (delta.board_only_phases.size() >= kPlanMirrorMaxItems) break;
    if (!seen.contains(norm)) delta.board_only_phases.push_back(written);
  }
  return delta;
}

PlanMirrorStatus plan_mirror_status_of(const std::optional<MirrorDelta>& delta) {
  PlanMirrorStatus s;
  if (!delta) {
    s.status = "unavailable";
    return s;
  }
  s.missing_phases = delta->missing_phases.size();
  s.missing_cards = delta->missing_task_count();
  s.board_only_phases = delta->board_only_phases.size();
  // At most five titles are passed on, while the counts above cover the full lists.
  for (std::size_t i = 0; i < delta->missing_phases.size() && i < 5; ++i)
    s.phase_titles.push_back(delta->missing_phases[i].title);
  // A difference in either direction is enough: work only in the mirror, or a phase only on the
  // board.
  s.status =
      delta->lists_missing_work() || !delta->board_only_phases.empty() ? "diverged" : "converged";
  return s;
}

rt::Task<PlanMirrorStatus> plan_mirror_status(std::shared_ptr<const db::PoolRegistry> registry,
                                              std::string project_id) {
  auto board = co_await read_course_blob(registry, project_id);
  // The board is checked first, so an unreadable one ends the call before the project folder is
  // looked up and the file read.
  if (!board || !board_text_is_readable(*board)) co_return plan_mirror_status_of(std::nullopt);
  auto mirror = co_await read_plan_mirror(registry, project_id);
  if (!mirror) co_return plan_mirror_status_of(std::nullopt);
  co_return plan_mirror_status_of(plan_mirror_delta(*mirror, *board));
}

}  // namespace qb::course
