#pragma once
// The playtest recordings folder of a project (".quillbark/workspace/recordings",
// which git never sees), the names of the files in it, the process-wide set
// of copies that are running, and the sweep of the partial files a copy left
// when the program stopped in the middle of it (once per project per run).

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace qb::workspace {

inline constexpr std::string_view kRecordingsFolder = ".quillbark/workspace/recordings";

// The session ids whose copy is running. An import adds its id before it
// creates its partial file and removes it when it ends, whatever the outcome.
void add_active_copy(const std::string& session_id);
void remove_active_copy(const std::string& session_id);
std::set<std::string> active_copies_snapshot();

// Removes the partial files of stopped copies from the project's recordings
// folder; runs at most once per project id per run and never fails. Answers
// how many files it removed (0 when it did not run).
std::size_t sweep_stopped_copies(const std::filesystem::path& root, const std::string& project_id);

}  // namespace qb::workspace
