#pragma once
// Binding an agent program that the user started by hand: its tool server
// trades the connect secret and its working folder for a bearer bound to the
// registered project that folder belongs to. The innermost project wins, a
// worktree maps to its project, links are resolved; at most 32 such bindings
// are kept, the least recently used going first.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capability/capability_state.h"
#include "util/rt/runtime.h"

namespace qb::capability {

inline constexpr std::size_t kMaxExternalBindings = 32;

struct ConnectRequest {
  std::string cwd;
  std::string client;
};

// Both members required, as strings, once each; other members are ignored.
std::optional<ConnectRequest> parse_connect_request(std::string_view body);

// The comparable form of a folder: its canonical path split into pieces.
// Empty (matching nothing) for a relative folder, or for one that cannot be
// resolved on disk and holds a "." or ".." piece.
std::vector<std::string> folder_pieces(std::string_view folder);

// The (project id, project folder) that `cwd` lies in: the candidate with the
// most pieces wins, the earlier one on a tie; a worktree stands for its
// project. Blocking (it asks the file system).
std::optional<std::pair<std::string, std::string>> match_connect_folder(
    std::string_view cwd, const ProjectFolders& projects, const ProjectFolders& worktrees);

// The client name trimmed, or "unknown" when nothing is left.
std::string clean_client_name(std::string_view client);

// The new bearer, or none when the folder belongs to no registered project.
rt::Task<std::optional<std::string>> bind_external_launcher(std::shared_ptr<CapabilityState> state,
                                                            std::string cwd, std::string client);

}  // namespace qb::capability
