#pragma once
// The locations outside a project that an autonomous agent must never touch
// unasked: credentials, agent programs' own folders, the studio's data and
// the system's folders, in the order they are tried. Pure data, so the probe
// runner can judge paths without the window.
//
//   for (const auto& row : protected_locations()) if (row.kind == ...) ...

#include <span>
#include <string_view>
#include <vector>

namespace qb::platform {

struct ProtectedLocation {
  enum class Kind {
    // One path component equal to `texts[0]` (lower-cased comparison).
    Component,
    // `texts` as consecutive components.
    Components,
    // The file name equal to one of `texts`.
    FileName,
    // The file name ending with "." and `texts[0]`.
    Extension,
    // Inside the folder named by the environment variable `texts[0]`, or
    // `texts[1]` when it is not set.
    EnvFolder,
    // Inside one of the literal folders `texts`.
    Folder,
    // Inside the literal folder `texts[0]` but in none of `texts[1..]`.
    FolderExcept,
    // Inside the folder `texts[0]` under the user's home.
    HomeFolder,
    // Inside the studio's own local data folder.
    AppDataFolder,
  };
  std::string_view rule_id;
  Kind kind;
  std::vector<std::string_view> texts;
  std::string_view reason;
};

std::span<const ProtectedLocation> protected_locations();

}  // namespace qb::platform
