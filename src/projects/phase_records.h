#pragma once
// The records a judged phase leaves in .quillbark: the project's verification
// log, and per phase a folder with its plan slice, completion summary and own
// verification log. Each write is checked afterwards and every gap reported
// loudly (an error line and a decision trace): a missing record would mislead
// the next agent. Nothing here fails its caller.
//
//   write_phase_records(root, project_id, board_json, "p-2", "Core loop", verdict);
//   // .quillbark/phases/core-loop-1a2b3c4d/{plan,summary,verification}.md

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qb::projects {

inline constexpr std::size_t kRecordCharLimit = 16000;
inline constexpr std::size_t kProjectLogEntries = 12;
inline constexpr std::size_t kPhaseLogEntries = 6;

// The blocks of a log, each opened by a line starting "## Phase: " and
// trimmed; lines before the first heading are dropped.
std::vector<std::string> split_phase_blocks(std::string_view text);

// The first phase whose identity (its text `id`, else `title`, else `name`)
// is `phase_id`.
const boost::json::object* find_board_phase(const boost::json::array& phases,
                                            std::string_view phase_id);

// "- {title} [{status}] (role: {role})", the last two only when given.
std::string format_card_line(const boost::json::object& card);

// lane_slug of the title (of the id when the title is blank), "-", and the
// short hash of the id: equal titles never share a folder.
std::string phase_folder_name(std::string_view phase_id, std::string_view phase_title);

// Puts the verdict first in .quillbark/verification.md, keeping 12 entries.
void record_verification_verdict(const std::filesystem::path& project_root,
                                 std::string_view verdict);

void write_phase_records(const std::filesystem::path& project_root, std::string_view project_id,
                         std::string_view board_json, std::string_view phase_id,
                         std::string_view phase_title, std::string_view verdict);

}  // namespace qb::projects
