/*
 * Derives candidate section texts from what a project already has: ledger events of a recent time
 * window, the cards on its board, and research.md, plan.md and package.json.
 * graduate_deterministic_scan sorts the ledger and board findings into lines per section and adds
 * the stack. plan_focus_text and graduate_fill_defaults supply sections for which the scan found
 * nothing. Nothing is written here, and a source that cannot be read means fewer candidates rather
 * than an error, so callers cannot tell an absent source from a failed one.
 */
#include "board/digest/graduate_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include "board/board_helpers.h"
#include "board/cold_brief.h"
#include "board/course_card_roles.h"
#include "board/ledger/narration.h"
#include "core/project_files/guarded_write.h"
#include "core/project_files/planning_folder.h"
#include "core/project_files/project_state_dir.h"
#include "core/project_files/root_owner.h"
#include "util/json/parse.h"
#include "util/text.h"

namespace qb::state_digest {

namespace {

namespace pf = project_files;
using boost::json::value;

// 1 << 20 is 1,048,576 bytes, the limit handed to each file read in this scan.
constexpr std::uint64_t kSourceFileCap = 1u << 20;

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Treats an absent member and one that is not a string alike. The view points into the JSON value,
// so it must not outlive the parsed document.
std::optional<std::string_view> text_of(const value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string().data(), v->get_string().size());
}

struct LedgerItem {
  std::string id;
  std::string event_type;
  std::string payload_json;
};

// Works in two queries: the latest two phase transitions set the time window, then the events
// inside it are read, oldest first.
Result<std::vector<LedgerItem>> window_rows(db::Connection& c, std::string_view project_id) {
  // Two transitions can carry the same time; rowid then decides which is the later.
  ASSIGN_OR_RETURN(db::Statement w,
                   c.prepare("SELECT recorded_at FROM planning_ledger WHERE project_id = ?1 AND "
                             "event_type = 'phase_transition' ORDER BY recorded_at DESC, rowid "
                             "DESC LIMIT 2"));
  TRY(w.bind(1, project_id));
  std::vector<std::string> marks;
  for (;;) {
    auto row = w.step();
    if (!row || !*row) break;
    marks.push_back(w.column_text(0));
  }
  // The bounds are compared as text, which matches time order for this fixed-width layout. The two
  // defaults leave their side of the window open.
  std::string from = "0000-01-01 00:00:00", to = "9999-12-31 23:59:59";
  // marks[0] is the newer transition. With transitions at 10:00 and 12:00 the window is 10:00 to
  // 12:00, the stretch between them, and an event at 13:00 falls outside. With one transition it
  // runs from there on, with none it covers the whole ledger.
  if (marks.size() == 2) {
    from = marks[1];
    to = marks[0];
  } else if (marks.size() == 1) {
    from = marks[0];
  }
  // Both bounds are inclusive, so an event recorded at the same time as a transition belongs to
  // the window on either side of it.
  ASSIGN_OR_RETURN(db::Statement s,
                   c.prepare("SELECT id, event_type, payload_json FROM planning_ledger WHERE "
                             "project_id = ?1 AND event_type IN ('decision', 'criteria_declared', "
                             "'files_changed') AND recorded_at >= ?2 AND recorded_at <= ?3 ORDER "
                             "BY recorded_at ASC, rowid ASC"));
  TRY(s.bind(1, project_id));
  TRY(s.bind(2, from));
  TRY(s.bind(3, to));
  std::vector<LedgerItem> rows;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    rows.push_back({s.column_text(0), s.column_text(1), s.column_text(2)});
  }
  return rows;
}

// One card with its phase title copied in, so that the board can be searched as a flat list.
struct CardEntry {
  std::string phase;
  std::string title;
  std::string role;
  std::string status;
};

// Keeps board order, phase by phase, which the focus search and the list of done cards rely on. A
// board that does not parse gives an empty list.
std::vector<CardEntry> card_entries(std::string_view board_text) {
  std::vector<CardEntry> out;
  auto phases = worktree::parse_course_card_roles(board_text);
  if (!phases) return out;
  // Turns blank text into none, so that a phase whose name is just spaces falls through to its
  // title and then to the fixed name.
  auto trimmed = [](std::optional<std::string_view> t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    auto v = trim(*t);
    if (v.empty()) return std::nullopt;
    return std::string(v);
  };
  for (const auto& phase : *phases) {
    auto name = trimmed(course::text_member(phase.other, "name"));
    if (!name) name = trimmed(course::text_member(phase.other, "title"));
    const std::string phase_title = name.value_or("Untitled phase");
    for (const auto& card : phase.cards) {
      auto title = trimmed(course::text_member(card.other, "title"));
      // A card without a title has nothing to show, so it can become neither the focus nor a built
      // or blocked line.
      if (!title) continue;
      out.push_back({phase_title, *title, card.role.value_or(""), card.status});
    }
  }
  return out;
}

std::optional<std::filesystem::path> project_root(const db::PoolHandle& pool,
                                                  std::string_view project_id) {
  auto root = pool.run_sync(
      [&](db::Connection& c) { return worktree::root_owner_for_view(c, project_id); });
  if (!root) return std::nullopt;
  return *root;
}

// The folder is resolved against the project root before the file is read. An unresolved folder
// and an unreadable file both give none, which callers take as "no such source".
std::optional<std::string> read_in_project(const std::filesystem::path& root,
                                           std::string_view folder, std::string_view file) {
  auto resolved = pf::resolve_in_project(root, folder);
  if (!resolved) return std::nullopt;
  auto bytes = pf::read_project_file_capped(*resolved, file, kSourceFileCap);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// Positions 3 and 24 to 29 name the Rust and desktop packages by their usual
// registry names.
constexpr std::array<std::string_view, 30> kKnownStacks = {"react",
                                                           "next",
                                                           "@tauri-apps",
                                                           "tailwindcss",
                                                           "vite",
                                                           "zustand",
                                                           "@tanstack/react-query",
                                                           "svelte",
                                                           "vue",
                                                           "angular",
                                                           "solid-js",
                                                           "astro",
                                                           "remix",
                                                           "nestjs",
                                                           "hono",
                                                           "express",
                                                           "drizzle-orm",
                                                           "prisma",
                                                           "fastapi",
                                                           "django",
                                                           "flask",
                                                           "sqlalchemy",
                                                           "pytest",
                                                           "tauri",
                                                           "tokio",
                                                           "axum",
                                                           "actix-web",
                                                           "serde",
                                                           "sqlx",
                                                           "leptos"};

// The findings section of research.md wins if there is one. Otherwise the stack is a list of the
// known names among the package.json dependencies, or none if no name matches.
std::optional<std::string> stack_text(const std::filesystem::path& root) {
  if (auto research = read_in_project(root, agents::kProjectStateDirName, "research.md"))
    if (auto found = course::research_findings_section(*research)) return found;
  std::vector<std::string> deps;
  if (auto manifest = read_in_project(root, "", "package.json")) {
    if (auto parsed = json::parse(*manifest); parsed && parsed->is_object()) {
      for (std::string_view member : {"dependencies", "devDependencies"}) {
        const auto* obj = parsed->get_object().if_contains(member);
        if (!obj || !obj->is_object()) continue;
        // Just the names matter, not the versions; they are lowered to match the spelling in
        // kKnownStacks.
        for (const auto& kv : obj->get_object())
          deps.push_back(ascii_lower(std::string_view(kv.key().data(), kv.key().size())));
      }
    }
  }
  std::vector<std::string> taken;
  // Looping over the known names rather than the dependencies fixes the order and names each at
  // most once: "vite" and "react" in a manifest give "react, vite".
  for (auto name : kKnownStacks) {
    const std::string prefix = std::string(name) + "/";
    // The slash makes a scope match its packages without matching mere lookalikes:
    // "@tauri-apps/api" counts for "@tauri-apps", but "react-dom" does not count for "react".
    bool hit = std::any_of(deps.begin(), deps.end(), [&](const std::string& d) {
      return d == name || d.starts_with(prefix);
    });
    if (hit) taken.emplace_back(name);
  }
  if (taken.empty()) return std::nullopt;
  std::string stack(trim(join(taken, ", ")));
  auto cut = course::truncate_chars_marked(stack, 400);
  // A changed size means that the text was shortened and marked. The marker is cut off again, so
  // the section holds names alone.
  if (cut.size() != stack.size()) stack = cut.substr(0, cut.find("\n[... truncated "));
  return stack;
}

}  // namespace

// Ledger rows are sorted into lines for built_wired and key_decisions, with the ids of their rows
// collected alongside. The board then adds done cards, focus and blocked cards, and the file
// summary and stack come last. Each part works without the others, so a project with an empty
// ledger can still yield a focus.
std::vector<DigestCandidate> graduate_deterministic_scan(const db::PoolHandle& pool,
                                                         std::string_view project_id) {
  std::vector<std::string> built_lines, built_ids, key_lines, key_ids, paths, file_ids;
  std::size_t turns = 0;
  auto rows = pool.run_sync([&](db::Connection& c) { return window_rows(c, project_id); });
  for (const auto& row : rows.value_or(std::vector<LedgerItem>{})) {
    // A payload that is not a JSON object is read as an empty one: the lookups below find nothing
    // and the row adds no line.
    auto parsed = json::parse(row.payload_json);
    const boost::json::object empty;
    const boost::json::object& p = parsed && parsed->is_object() ? parsed->get_object() : empty;
    if (row.event_type == "files_changed") {
      bool any = false;
      if (const auto* files = p.if_contains("files"); files && files->is_array()) {
        for (const auto& f : files->get_array()) {
          const auto* obj = f.if_object();
          auto path = text_of(obj ? obj->if_contains("path") : nullptr);
          if (!path || trim(*path).empty()) continue;
          std::string t(trim(*path));
          any = true;
          // A path is stored at its first appearance and not moved by later changes, so `paths`
          // counts distinct files and is ordered by when each was first seen.
          if (std::find(paths.begin(), paths.end(), t) == paths.end()) paths.push_back(t);
        }
      }
      // A row without a usable path counts neither as a turn nor as a source.
      if (any) {
        ++turns;
        file_ids.push_back(row.id);
      }
    } else if (row.event_type == "criteria_declared") {
      std::vector<std::string> phases;
      if (const auto* ph = p.if_contains("phases"); ph && ph->is_array())
        for (const auto& e : ph->get_array())
          if (auto t = text_of(&e)) phases.emplace_back(*t);
      std::int64_t cards = 0;
      // A negative count, or one that is not an integer, leaves `cards` at 0.
      if (const auto* n = p.if_contains("card_count")) {
        if (n->is_int64() && n->get_int64() >= 0) cards = n->get_int64();
        if (n->is_uint64()) cards = static_cast<std::int64_t>(n->get_uint64());
      }
      std::optional<std::string> line;
      // Phases "API" and "UI" with 7 cards give "- Acceptance scope: API; UI (7 cards)"; without
      // phases the line is "- Acceptance scope: 7 cards". With neither, the row adds nothing.
      if (!phases.empty())
        line = fmt::format("- Acceptance scope: {} ({} cards)", join(phases, "; "), cards);
      else if (cards > 0)
        line = fmt::format("- Acceptance scope: {} cards", cards);
      if (line) {
        key_lines.push_back(*line);
        key_ids.push_back(row.id);
      }
    } else {
      std::optional<std::string_view> text;
      // The first member that is present decides, even if it is not a string: a numeric "decision"
      // beside a good "summary" gives no line.
      for (std::string_view member : {"decision", "summary", "title"}) {
        if (const auto* v = p.if_contains(member)) {
          text = text_of(v);
          break;
        }
      }
      // A payload with none of the three members stops here too, such as the kind, phase_title and
      // section_count record that graduate_audit_append writes. A graduation therefore does not
      // feed on its own records.
      if (!text || trim(*text).empty() || ledger::is_narration_line(*text)) continue;
      std::string line = "- " + std::string(*text);
      // Matches parts of words: "Rewired the login" contains "wire" and goes to built_wired, while
      // "Use one queue" goes to key_decisions. Line and id take the same side, so the ids stay
      // with their section.
      const std::string lower = ascii_lower(*text);
      bool built = false;
      for (std::string_view w : {"wire", "built", "ship", "implement"})
        built = built || lower.find(w) != std::string::npos;
      (built ? built_lines : key_lines).push_back(std::move(line));
      (built ? built_ids : key_ids).push_back(row.id);
    }
  }

  std::vector<DigestCandidate> out;
  // A missing project becomes an error, which the test below handles like an unreadable board: the
  // scan goes on without its cards.
  auto board = pool.run_sync([&](db::Connection& c) -> Result<std::string> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT course_phases_json FROM projects WHERE id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return fail(ErrorKind::NotFound, "no project");
    return s.column_text(0);
  });
  if (board && worktree::parse_course_card_roles(*board)) {
    const auto entries = card_entries(*board);
    // Goes backwards so that done cards late on the board come first; when the limit on built
    // lines is reached, the early ones drop out.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (it->status == "done" && !ledger::is_narration_line(it->title))
        built_lines.push_back(fmt::format("- {}: {}", it->phase, it->title));
    // The first card being done wins, and a card up next is considered if there is none. The
    // pointer refers into `entries`, which stays unchanged for the rest of this block.
    const CardEntry* focus = nullptr;
    for (const auto& e : entries)
      if (!focus && e.status == "doing") focus = &e;
    for (const auto& e : entries)
      if (!focus && e.status == "up-next") focus = &e;
    if (focus) {
      // The role is added if the card has one: "Now: Login form on frontend", else "Now: Login
      // form". The phase title stands on the line above.
      std::string line = trim(focus->role).empty()
                             ? fmt::format("Now: {}", focus->title)
                             : fmt::format("Now: {} on {}", focus->title, focus->role);
      out.push_back({"current_focus", focus->phase + "\n" + line, {}});
    }
    std::vector<std::string> blocked;
    for (const auto& e : entries)
      if (e.status == "blocked") blocked.push_back(fmt::format("- {} (blocked)", e.title));
    // Without blocked cards no candidate is made here; graduate_fill_defaults decides whether the
    // section should then be emptied.
    if (!blocked.empty()) out.push_back({"open_questions", join(blocked, "\n"), {}});
  }

  if (turns > 0 && !paths.empty()) {
    std::vector<std::string> newest;
    // Takes the last eight paths, latest first. With ten paths the line lists the tenth down to
    // the third and ends in " (+2 more)".
    for (std::size_t i = paths.size(); i > 0 && newest.size() < 8; --i)
      newest.push_back(paths[i - 1]);
    std::string more =
        paths.size() > 8 ? fmt::format(" (+{} more)", paths.size() - 8) : std::string();
    // Cut once, below with the other built lines: a second cut would count
    // the first marker instead of the characters dropped.
    built_lines.push_back(fmt::format("- Changed {} file(s) across {} turn(s): {}{}", paths.size(),
                                      turns, join(newest, ", "), more));
    // Appended behind the decision ids, so that graduate_apply_autonomous, which keeps the first
    // id, prefers a decision as the source.
    built_ids.insert(built_ids.end(), file_ids.begin(), file_ids.end());
  }
  std::vector<std::string> kept;
  for (const auto& line : built_lines) {
    // The limit counts kept lines, so a narration line does not use up a place. The lines come in
    // the order ledger, done cards, changed files; with twelve kept before it, the file summary is
    // left out.
    if (kept.size() == 12) break;
    if (ledger::is_narration_line(line)) continue;
    kept.push_back(course::truncate_chars_marked(line, 400));
  }
  // The ids cover all ledger rows that fed the section, also those whose line fell to the limit.
  if (!kept.empty()) out.push_back({"built_wired", join(kept, "\n"), built_ids});
  if (!key_lines.empty()) out.push_back({"key_decisions", join(key_lines, "\n"), key_ids});

  // Needs the project root alone, so the stack is found also when board and ledger gave nothing.
  if (auto root = project_root(pool, project_id))
    if (auto stack = stack_text(*root)) out.push_back({"stack", *stack, {}});
  return out;
}

// Prefers the first heading of plan.md and falls back to its first two lines. None means that
// there is no root, no readable plan or no text in it.
std::optional<std::string> plan_focus_text(const db::PoolHandle& pool,
                                           std::string_view project_id) {
  auto root = project_root(pool, project_id);
  if (!root) return std::nullopt;
  auto plan = read_in_project(*root, agents::kProjectStateDirName, "plan.md");
  if (!plan) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= plan->size()) {
    auto nl = plan->find('\n', start);
    auto line =
        trim(std::string_view(*plan).substr(start, nl == std::string::npos ? nl : nl - start));
    // Blank lines are dropped, so that "the first two lines" below means the first two with text.
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  for (const auto& line : lines) {
    // The first line that starts with # settles the search: "## Ship login" gives "Ship login". If
    // nothing follows the marks, later headings are not tried and the fallback applies.
    if (!line.starts_with("#")) continue;
    std::string_view heading = line;
    while (!heading.empty() && heading.front() == '#') heading.remove_prefix(1);
    heading = trim(heading);
    if (!heading.empty()) return std::string(heading);
    break;
  }
  if (lines.empty()) return std::nullopt;
  if (lines.size() == 1) return lines[0];
  // A plan that opens with "Goal:" and then "Ship login" gives "Goal: Ship login".
  return lines[0] + " " + lines[1];
}

// For these two triggers a missing section means that its board source is gone, so an empty body
// is proposed to clear the old text. If the last blocked card is released, open_questions gets ""
// in place of the old list. For the other triggers absence says nothing, and the candidates pass
// through unchanged.
std::vector<DigestCandidate> graduate_fill_defaults(const db::PoolHandle& pool,
                                                    std::string_view project_id,
                                                    std::vector<DigestCandidate> candidates,
                                                    course::GraduateTrigger trigger) {
  using course::GraduateTrigger;
  if (trigger != GraduateTrigger::PhaseEnd && trigger != GraduateTrigger::CardChange)
    return candidates;
  auto has = [&](std::string_view key) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const DigestCandidate& c) { return c.section_key == key; });
  };
  if (!has("open_questions")) candidates.push_back({"open_questions", "", {}});
  // The plan is tried before the section is emptied, so a board without active cards can still
  // show a focus.
  if (!has("current_focus"))
    candidates.push_back({"current_focus", plan_focus_text(pool, project_id).value_or(""), {}});
  return candidates;
}

}  // namespace qb::state_digest
