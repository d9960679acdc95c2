#pragma once
// The tool-server program that registered entries start: installed beside the
// desktop program, and in a release build started from a verified copy of it
// in the data folder ("mcp-sidecar/<version>-<hash12>/quillbark-mcp"), so an
// update of the installed files never breaks an entry that is running.
//
//   ASSIGN_OR_RETURN(auto installed, installed_launcher_path());
//   auto copy = sidecar_launcher(installed);   // made once per process

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qb::cli_tools {

inline constexpr std::string_view kLauncherFileName = "quillbark-mcp";
inline constexpr std::string_view kSidecarFolderName = "mcp-sidecar";

// "quillbark-mcp" in the folder of the running program (not checked to
// exist). Errors: "current_exe: {e}", "current_exe has no parent directory".
Result<std::filesystem::path> launcher_beside_program();
// The same path: Linux programs carry no extension, so nothing is added.
Result<std::filesystem::path> installed_launcher_path();

// The data folder joined with "mcp-sidecar".
std::filesystem::path sidecar_copies_folder(const std::filesystem::path& data_dir);

// The version with every character but ASCII letters, digits, "-" and "."
// dropped ("0" when nothing is left), "-", and the first 12 characters of the hash.
std::string sidecar_folder_name(std::string_view version, std::string_view sha256_hex);

// A symbolic link, also one whose target is gone.
bool is_link(const std::filesystem::path& path);

// Makes or confirms the copy of `installed` under the data folder's copies
// folder and answers its path, or the reason it cannot be used. An existing
// copy with the same hash is used as it is; a different one is replaced
// through a temporary file and a rename. The copy is executable (0755).
Result<std::filesystem::path> copy_launcher_to_sidecar(const std::filesystem::path& installed,
                                                        const std::filesystem::path& data_dir,
                                                        std::string_view version);

// The copy of this process: the first call makes it (local_data_dir, the
// program's version), every later call answers the same result.
Result<std::filesystem::path> sidecar_launcher(const std::filesystem::path& installed);

}  // namespace qb::cli_tools
