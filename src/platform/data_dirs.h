#pragma once
// The per-user folders the program keeps its data in. On Linux the local data
// folder is $XDG_DATA_HOME and the roaming one is $XDG_CONFIG_HOME; the
// QUILLBARK_* override variables take precedence where they apply.

#include "util/error.h"

#include <filesystem>
#include <string_view>

namespace qb::platform {

// Names the roaming folder that holds quillbark.db.
inline constexpr std::string_view kAppIdentifier = "com.quillbark.studio";

// The product folder under the local data folder; holds logs, image sessions,
// the run folder and the agent homes. Neither created nor checked.
Result<std::filesystem::path> local_data_dir();

// The folder of quillbark.db: the roaming data folder joined with the
// application identifier, created (private) when missing.
Result<std::filesystem::path> app_local_data_dir();

// local_data_dir() followed by "logs". Neither created nor checked.
Result<std::filesystem::path> logs_dir();

// The user's own home folder ($HOME, else the password database's entry),
// whatever QUILLBARK_HOME_OVERRIDE says: the folder a typed "~" stands for.
Result<std::filesystem::path> user_home_dir();

// QUILLBARK_HOME_OVERRIDE when set, else the user's home folder.
Result<std::filesystem::path> resolve_home_dir();

}  // namespace qb::platform
