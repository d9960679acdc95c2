#pragma once
// The pointer at the open investigation of the debugging lane:
// .quillbark/debug/active.json, {"file":..,"started":..,"version":1}. A later
// debugging turn continues in the notes it names.
//
//   set_active_investigation(root, "jump-glitch.md");

#include <filesystem>
#include <string_view>

namespace qb::projects {

// 1 to 64 bytes, ending ".md", a non-empty stem of ASCII letters, digits and
// "-" that is not a Windows device name in any letter case.
bool is_legal_silo_filename(std::string_view name);

// Points active.json at `file_name`; an illegal name is refused with a warning
// and the old pointer stays. Never fails its caller.
void set_active_investigation(const std::filesystem::path& project_root,
                              std::string_view file_name);

// Replaces .quillbark/debug/active.json with `content` through a temporary
// file of its own and a rename, following no link; failures are warnings.
void write_debug_pointer_file(const std::filesystem::path& project_root,
                              std::string_view content);

}  // namespace qb::projects
