/*
 * Turns a working folder and client name into a bearer for the registered project that holds the
 * folder. bind_external_launcher gathers the project and worktree folders, matches them off the
 * coroutine's thread, and stores a new binding in the shared bearer table. Matching works on path
 * pieces rather than raw text, so folder_pieces must be applied to both sides before they are
 * compared. The table is changed under its lock, where the insertion and the trimming back to the
 * limit form one step.
 */
#include "capability/external_connect.h"

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "db/plural_roots.h"
#include "log/log.h"
#include "util/json/parse.h"
#include "util/text.h"

namespace qb::capability {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::capability";

// Both lists hold pairs of project id and folder; in the worktree list the id is that of the
// owning project.
struct Candidates {
  ProjectFolders projects;
  ProjectFolders worktrees;
};

// Failures are logged and leave a list empty, so the caller sees them as "no match". The two lists
// are read independently: if the projects cannot be read, the worktrees are still asked for.
rt::Task<Candidates> connect_candidates(std::shared_ptr<CapabilityState> state) {
  Candidates found;
  // The project override switches both lists: with it set, worktrees come from their own override
  // or are empty. A worktree override alone has no effect.
  if (auto projects = state->external_projects_override.get()) {
    found.projects = std::move(*projects);
    found.worktrees = state->external_worktrees_override.get().value_or(ProjectFolders{});
    co_return found;
  }
  auto app = state->app_handle.get();
  if (!app) co_return found;
  auto pool = db::app_pool(app);
  if (!pool) {
    QB_WARN(kTarget, "cli connect: could not resolve the project pool",
            {"error", pool_gap_text(pool.error())});
    co_return found;
  }
  auto roots = co_await db::resolve_plural_roots(*pool, db::RootJob::ProjectIdentity);
  if (!roots) {
    QB_WARN(kTarget, "cli connect: could not read the project list",
            {"error", roots.error().message()});
  } else {
    for (auto& root : *roots) found.projects.emplace_back(root.project_id, root.folder.string());
  }
  auto job = [](db::Connection& c) -> Result<ProjectFolders> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare("SELECT project_id, path FROM worktree"));
    ProjectFolders rows;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      rows.emplace_back(s.column_text(0), s.column_text(1));
    }
    return rows;
  };
  auto worktrees = co_await pool->run(std::move(job));
  if (!worktrees) {
    QB_WARN(kTarget, "cli connect: could not read the worktree list",
            {"error", worktrees.error().message()});
  } else {
    found.worktrees = std::move(*worktrees);
  }
  co_return found;
}

// True when base is the same folder as pieces or one above it. Whole pieces are compared, so
// /home/ann/app leads /home/ann/app/src but not /home/ann/app2. An empty base is refused, since it
// would otherwise lead every folder, and the size check keeps std::equal from reading past the end
// of pieces.
bool leads(const std::vector<std::string>& base, const std::vector<std::string>& pieces) {
  return !base.empty() && base.size() <= pieces.size() &&
         std::equal(base.begin(), base.end(), pieces.begin());
}

}  // namespace

std::optional<ConnectRequest> parse_connect_request(std::string_view body) {
  auto doc = json::parse_document(body);
  if (!doc || !doc->root.is_object()) return std::nullopt;
  // A repeated cwd or client at the top level makes the request ambiguous, so it is rejected.
  // Repeats of other keys, or inside nested objects, do no harm.
  for (const auto& duplicate : doc->duplicates)
    if (duplicate.object_path.empty() && (duplicate.key == "cwd" || duplicate.key == "client"))
      return std::nullopt;
  const auto& object = doc->root.get_object();
  const auto* cwd = object.if_contains("cwd");
  const auto* client = object.if_contains("client");
  if (cwd == nullptr || client == nullptr || !cwd->is_string() || !client->is_string())
    return std::nullopt;
  return ConnectRequest{std::string(cwd->get_string()), std::string(client->get_string())};
}

std::vector<std::string> folder_pieces(std::string_view folder) {
  const std::string_view trimmed = trim_white_space(folder);
  if (trimmed.empty() || trimmed.front() != '/') return {};
  std::error_code ec;
  // The error_code form reports a missing folder instead of throwing; canonical fails for a path
  // that does not exist, and the trimmed text is then used.
  fs::path canonical = fs::canonical(fs::path(std::string(trimmed)), ec);
  const bool resolved = !ec;
  const std::string text = resolved ? canonical.string() : std::string(trimmed);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Empty pieces are dropped, so "/home//ann/" gives home and ann. The last round starts at
  // text.size(), adds nothing and moves start past the end, which stops the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Linux folder names are case-sensitive: pieces are compared byte for byte.
  if (!resolved)
    for (const auto& piece : pieces)
      if (piece == "." || piece == "..") return {};
  return pieces;
}

std::optional<std::pair<std::string, std::string>> match_connect_folder(
    std::string_view cwd, const ProjectFolders& projects, const ProjectFolders& worktrees) {
  const auto target = folder_pieces(cwd);
  if (target.empty()) return std::nullopt;
  // For /home/ann/app/web/src, a project at /home/ann/app scores 3 and one at /home/ann/app/web
  // scores 4, so the second wins. The strict comparison keeps the earlier candidate on a tie, and
  // a project ahead of a worktree.
  std::optional<std::pair<std::string, std::string>> best;
  std::size_t best_count = 0;
  for (const auto& [id, folder] : projects) {
    const auto pieces = folder_pieces(folder);
    if (leads(pieces, target) && pieces.size() > best_count) {
      best = std::make_pair(id, folder);
      best_count = pieces.size();
    }
  }
  for (const auto& [project_id, folder] : worktrees) {
    auto owner =
        std::ranges::find_if(projects, [&](const auto& p) { return p.first == project_id; });
    // Without its project in the list there is no pair to return, so the worktree is passed over.
    if (owner == projects.end()) continue;
    const auto pieces = folder_pieces(folder);
    if (leads(pieces, target) && pieces.size() > best_count) {
      // The result is the project's own id and folder, while the score to beat is the worktree's
      // depth.
      best = *owner;
      best_count = pieces.size();
    }
  }
  return best;
}

std::string clean_client_name(std::string_view client) {
  const std::string_view trimmed = trim_white_space(client);
  return trimmed.empty() ? std::string("unknown") : std::string(trimmed);
}

rt::Task<std::optional<std::string>> bind_external_launcher(std::shared_ptr<CapabilityState> state,
                                                            std::string cwd, std::string client) {
  const std::string name = clean_client_name(client);
  Candidates candidates = co_await connect_candidates(state);
  // Matching resolves every candidate folder on disk, so it runs through run_blocking, with its
  // own copies of the data.
  auto match = [cwd, candidates = std::move(candidates)] {
    return match_connect_folder(cwd, candidates.projects, candidates.worktrees);
  };
  auto matched = co_await rt::run_blocking(std::move(match));
  // A failed blocking run and a folder without a match end the same way, with no bearer.
  if (!matched || !*matched) {
    QB_INFO(kTarget, "cli connect: folder is not a registered project", {"client", name});
    co_return std::nullopt;
  }
  auto [project_id, project_path] = std::move(**matched);
  const std::string session_key = "ext-" + new_uuid_v4();
  BearerBinding binding{.bearer = new_uuid_v4(),
                        .project_id = project_id,
                        .project_path = project_path,
                        .client = name};
  // Copied out first, because the binding is moved into the table below.
  std::string bearer = binding.bearer;
  state->bearers.with([&](BearerTable& table) {
    // Stamped under the lock: a stamp taken before it could be older than
    // those of calls that ran in between, and the new binding evicted at once.
    binding.last_used = next_use_stamp();
    table.emplace(session_key, std::move(binding));
    for (;;) {
      std::size_t external = 0;
      auto oldest = table.end();
      for (auto it = table.begin(); it != table.end(); ++it) {
        // Bindings without a client are neither counted nor evicted.
        if (!it->second.client) continue;
        ++external;
        if (oldest == table.end() || it->second.last_used < oldest->second.last_used) oldest = it;
      }
      // With 33 external bindings the first round erases the oldest and the second counts 32 and
      // stops. Past this check at least one was counted, so oldest points at a real entry.
      if (external <= kMaxExternalBindings) break;
      table.erase(oldest);
    }
  });
  QB_INFO(kTarget, "cli connect: bound an external launcher to a registered project",
          {"project_id", project_id}, {"client", name});
  co_return bearer;
}

}  // namespace qb::capability
