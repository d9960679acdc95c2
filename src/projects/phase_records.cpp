/*
 * Turns a phase's board JSON and its verdict into Markdown records under the project's state
 * folder. write_phase_records derives the phase folder, writes the plan slice and the completion
 * summary, then reads the old verification log and writes it back with the new verdict in front,
 * and at last looks at the disk for gaps. record_verification_verdict does the same read, prepend
 * and write for the log of the whole project. The board text is parsed anew for each document, and
 * a board that cannot be read becomes a placeholder line instead of an error.
 */
#include "projects/phase_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <chrono>
#include <system_error>

#include "board/board_helpers.h"
#include "core/decision_trace/decision_trace.h"
#include "core/project_files/planning_folder.h"
#include "core/project_files/project_state_dir.h"
#include "log/log.h"
#include "projects/stable_names.h"
#include "util/json/parse.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace qb::projects {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::phase_records";
constexpr std::string_view kNoBoard = "(No readable board content for this phase.)";
constexpr std::string_view kNoTasks = "(No tasks in this phase.)";

// A non-blank text member, trimmed.
std::optional<std::string> text_of(const boost::json::object& o, std::string_view key) {
  // A missing member, a member of another type and a blank text all come back as nullopt, so
  // callers can fall through to their next key with one test.
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view t = trim_white_space(std::string_view(v->as_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Broken JSON and a top level that is not an array both give an empty array; find_board_phase then
// finds nothing and the document carries kNoBoard.
boost::json::array parse_board(std::string_view board_json) {
  json::ParseOptions options;
  options.max_depth = 128;
  auto value = json::parse(board_json, options);
  if (!value || !value->is_array()) return {};
  return value->as_array();
}

// A log file as text: empty when it is missing, unreadable, or reached
// through a link (a record is never read from outside the project).
std::string read_log(const fs::path& file) {
  std::error_code ec;
  // O_NOFOLLOW below guards only the last path component, so the folders are tested here. For
  // .quillbark/phases/x/verification.md the walk tests x, phases and .quillbark, then stops: the
  // link test comes before the name test so that the state folder itself is covered, while folders
  // above it may be links.
  for (fs::path at = file.parent_path(); !at.empty() && at != at.root_path();
       at = at.parent_path()) {
    if (fs::is_symlink(at, ec)) return {};
    if (at.filename() == agents::kProjectStateDirName) break;
  }
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    // A signal can interrupt the read before any byte arrives. Without the retry the loop would
    // end there and the older entries would be lost at the next write.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// The verdict takes the first place and the old blocks follow in their order, so the resize drops
// the oldest: with keep 6 and six old blocks, the seventh goes. The verdict should open with a "##
// Phase: " line, since split_phase_blocks skips text before the first such heading when the log is
// read next time.
std::string prepend_verdict(std::string_view old_text, std::string_view verdict,
                            std::size_t keep) {
  std::vector<std::string> blocks;
  blocks.emplace_back(trim_white_space(verdict));
  for (auto& b : split_phase_blocks(old_text)) blocks.push_back(std::move(b));
  if (blocks.size() > keep) blocks.resize(keep);
  std::string joined;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += blocks[i];
  }
  // The limit applies to the joined log, not to each block, and the closing newline is added after
  // it.
  std::string out = course::truncate_chars_marked(joined, kRecordCharLimit);
  out += "\n";
  return out;
}

// One line per card, with indented lines for dependencies and goal when with_details is set.
// Entries that are not objects are skipped.
std::string card_lines(const boost::json::array& cards, bool with_details) {
  std::string out;
  for (const auto& c : cards) {
    if (!c.is_object()) continue;
    const auto& card = c.as_object();
    out += format_card_line(card) + "\n";
    if (!with_details) continue;
    if (const auto* deps = card.if_contains("dependsOn"); deps != nullptr && deps->is_array()) {
      std::string joined;
      // Only texts are joined, and the line is left out when none remain: ["a", 3, "b"] gives
      // "depends on: a, b".
      for (const auto& d : deps->as_array()) {
        if (!d.is_string()) continue;
        if (!joined.empty()) joined += ", ";
        joined += std::string_view(d.as_string());
      }
      if (!joined.empty()) out += "  - depends on: " + joined + "\n";
    }
    if (auto desc = text_of(card, "desc")) out += "  - goal: " + *desc + "\n";
  }
  return out;
}

std::string plan_slice(std::string_view board_json, std::string_view phase_id) {
  const boost::json::array board = parse_board(board_json);
  // The result points into `board`, which therefore has to stay alive and unchanged until the text
  // is built.
  const boost::json::object* phase = find_board_phase(board, phase_id);
  // The heading prefers the board's name, then its title, and keeps the id when both are blank or
  // the phase is not found.
  std::string title(phase_id);
  if (phase != nullptr) {
    if (auto name = text_of(*phase, "name")) {
      title = *name;
    } else if (auto t = text_of(*phase, "title")) {
      title = *t;
    }
  }
  std::string out = "# Plan slice: " + title + "\n\nPhase id: " + std::string(phase_id) + "\n";
  if (phase == nullptr) {
    out += "\n" + std::string(kNoBoard) + "\n";
  } else {
    if (auto desc = text_of(*phase, "desc")) out += "\n" + *desc + "\n";
    const auto* cards = phase->if_contains("cards");
    if (cards != nullptr && cards->is_array() && !cards->as_array().empty()) {
      out += "\n" + card_lines(cards->as_array(), true);
    } else {
      out += "\n" + std::string(kNoTasks) + "\n";
    }
  }
  return course::truncate_chars_marked(out, kRecordCharLimit);
}

// Unlike plan_slice, the heading comes from the caller's title, not from the board, with the id
// standing in for a blank one. The "Generated" line takes the current time, so two runs over the
// same board can differ.
std::string completion_summary(std::string_view board_json, std::string_view phase_id,
                               std::string_view phase_title) {
  const boost::json::array board = parse_board(board_json);
  const boost::json::object* phase = find_board_phase(board, phase_id);
  const std::string_view trimmed = trim_white_space(phase_title);
  std::string out = "# Completion summary: " +
                    std::string(trimmed.empty() ? phase_id : trimmed) +
                    "\n\nPhase id: " + std::string(phase_id) + "\nGenerated: " +
                    decision_trace::format_decision_ts(std::chrono::system_clock::now()) + "\n";
  if (phase == nullptr) {
    out += "\n" + std::string(kNoBoard) + "\n";
  } else {
    const auto* cards = phase->if_contains("cards");
    const bool listed = cards != nullptr && cards->is_array();
    // A missing `cards`, or one that is not an array, counts as 0 and leads to kNoTasks.
    const std::size_t n = listed ? cards->as_array().size() : 0;
    out += "Cards: " + std::to_string(n) + "\n";
    if (n > 0) {
      out += "\n" + card_lines(cards->as_array(), false);
    } else {
      out += "\n" + std::string(kNoTasks) + "\n";
    }
  }
  return course::truncate_chars_marked(out, kRecordCharLimit);
}

// Judges the writes by what is on disk, since write_phase_records takes no result from them. Each
// file is tested on its own, so one call can report up to three gaps, each as an error line and a
// decision trace.
void check_written(const fs::path& folder, std::string_view project_id,
                   std::string_view phase_id) {
  for (const std::string_view file : {"plan.md", "summary.md", "verification.md"}) {
    std::error_code ec;
    // The link itself is examined, not its target: a link to a regular file is still reported as
    // not a regular file.
    const fs::file_status st = fs::symlink_status(folder / file, ec);
    std::string reason;
    if (ec || st.type() == fs::file_type::not_found) {
      // A missing file may be told by the status type alone, so an error code is supplied to keep
      // the message meaningful.
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      reason = "artifact absent after write: " + ec.message();
    } else if (st.type() != fs::file_type::regular) {
      reason = "artifact path exists but is not a regular file";
    } else if (fs::file_size(folder / file, ec) == 0 && !ec) {
      // Reached only when the size was read and is 0; a failed size query is not reported as an
      // empty file.
      reason = "artifact is present but ZERO-LENGTH";
    }
    if (reason.empty()) continue;
    QB_ERROR(kTarget, ".quillbark/phases: per-phase artifact DROPPED (write-down gap)",
             {"project_id", project_id}, {"phase_id", phase_id}, {"file", file},
             {"reason", reason});
    boost::json::object details;
    details["project_id"] = project_id;
    details["phase_id"] = phase_id;
    details["file"] = file;
    details["reason"] = reason;
    decision_trace::record_decision_trace("phase_artifact_missing", std::move(details));
  }
}

}  // namespace

// Walks the text line by line; `open` tells whether a heading has been seen. "x\n## Phase:
// A\nok\n## Phase: B" gives "## Phase: A\nok" and "## Phase: B", and "x" is dropped.
std::vector<std::string> split_phase_blocks(std::string_view text) {
  std::vector<std::string> blocks;
  std::string current;
  bool open = false;
  auto close = [&] {
    if (open) blocks.emplace_back(trim_white_space(current));
    current.clear();
    open = false;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline ends at the text's end; `start` then passes the size and the
    // loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("## Phase: ")) {
      close();
      open = true;
    }
    if (open) {
      current.append(line);
      current.push_back('\n');
    }
    start = end + 1;
  }
  // No heading follows the last block, so it has to be closed here.
  close();
  return blocks;
}

const boost::json::object* find_board_phase(const boost::json::array& phases,
                                            std::string_view phase_id) {
  for (const auto& p : phases) {
    if (!p.is_object()) continue;
    const auto& o = p.as_object();
    // The first of the three keys that holds a text settles the identity, even an empty text. With
    // id "p-1" and title "p-2" the phase answers to "p-1" only, whereas a numeric id is passed
    // over and the title counts. The comparison is exact, without trimming.
    const boost::json::value* identity = nullptr;
    for (const std::string_view key : {"id", "title", "name"}) {
      const auto* v = o.if_contains(key);
      if (v != nullptr && v->is_string()) {
        identity = v;
        break;
      }
    }
    if (identity != nullptr && std::string_view(identity->as_string()) == phase_id) return &o;
  }
  return nullptr;
}

std::string format_card_line(const boost::json::object& card) {
  std::string title = "Untitled task";
  // Blank texts are passed over: a title of " " with name "Jump" and status "done" gives "- Jump
  // [done]".
  for (const std::string_view key : {"title", "name", "id"}) {
    if (auto t = text_of(card, key)) {
      title = *t;
      break;
    }
  }
  std::string line = "- " + title;
  if (auto status = text_of(card, "status")) line += " [" + *status + "]";
  if (auto role = text_of(card, "role")) line += " (role: " + *role + ")";
  return line;
}

// The hash depends on the id alone but the slug on the title, so a new title that changes the slug
// starts a new folder, with an empty verification log, for the same phase.
std::string phase_folder_name(std::string_view phase_id, std::string_view phase_title) {
  const std::string_view trimmed = trim_white_space(phase_title);
  return lane_slug(trimmed.empty() ? phase_id : trimmed) + "-" + short_fnv_hash(phase_id);
}

void record_verification_verdict(const fs::path& project_root, std::string_view verdict) {
  const std::string old_text =
      read_log(project_root / agents::kProjectStateDirName / "verification.md");
  write_planning_artifact(project_root, "verification.md",
                          prepend_verdict(old_text, verdict, kProjectLogEntries));
}

void write_phase_records(const fs::path& project_root, std::string_view project_id,
                         std::string_view board_json, std::string_view phase_id,
                         std::string_view phase_title, std::string_view verdict) {
  const std::string subdir = "phases/" + phase_folder_name(phase_id, phase_title);
  const fs::path folder = project_root / agents::kProjectStateDirName / subdir;
  write_nested_artifact(project_root, subdir, "plan.md", plan_slice(board_json, phase_id));
  write_nested_artifact(project_root, subdir, "summary.md",
                        completion_summary(board_json, phase_id, phase_title));
  // The old log must be read before the write below, whose text carries the earlier entries
  // forward.
  const std::string old_log = read_log(folder / "verification.md");
  write_nested_artifact(project_root, subdir, "verification.md",
                        prepend_verdict(old_log, verdict, kPhaseLogEntries));
  // Has to come last: run any earlier, it would report files not yet written.
  check_written(folder, project_id, phase_id);
}

}  // namespace qb::projects
