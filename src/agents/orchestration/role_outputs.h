#pragma once
// What a finished role turn hands the next one: two copies of its output per
// (project, role, card), a prompt copy clipped for the downstream kickoff
// prompt and a persistence copy cut only when very large (and then saying
// so). Taking and peeking resolve the key alike and refuse to guess between
// several turns of one role. The stores live in the program state so the
// role-turn task and the handoff framing reach them.
//
//   store_role_output(stores, "p1", RoleId::coder(), "c1", text, outcome);
//   auto upstream = take_role_output(stores, "p1", RoleId::coder(), "c1");

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/events/agent_payloads.h"
#include "core/role_id/role_id.h"

namespace qb::agents {

inline constexpr std::size_t kPromptOutputBudget = 4000;
inline constexpr std::size_t kPersistedOutputBudget = 64000;

struct RoleArtifact {
  RoleId role = RoleId::coder();
  std::string text;
  events::ResultSubtype outcome;
  friend bool operator==(const RoleArtifact&, const RoleArtifact&) = default;
};

using ArtifactKey = std::pair<RoleId, std::optional<std::string>>;

// One store: per project, per key, behind its own lock.
class RoleOutputStore {
 public:
  template <class F>
  auto with_project(const std::string& project_id, F&& fn) {
    std::lock_guard lock(mutex_);
    auto it = projects_.find(project_id);
    return fn(it == projects_.end() ? nullptr : &it->second, projects_, project_id);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::map<ArtifactKey, RoleArtifact>> projects_;
};

struct RoleOutputStores {
  RoleOutputStore prompt;   // last_role_output
  RoleOutputStore archive;  // last_role_output_archive
};

// The copy kept for `.quillbark/` writers: whole up to the budget, else cut
// back to a line boundary with a notice of what was dropped.
std::string persisted_output_copy(std::string_view output);

void store_role_output(RoleOutputStores& stores, const std::string& project_id, const RoleId& role,
                       const std::optional<std::string>& card_id, std::string_view output,
                       const events::ResultSubtype& outcome);
// Removes and returns the prompt copy the key resolves to.
std::optional<RoleArtifact> take_role_output(RoleOutputStores& stores, const std::string& project_id,
                                             const RoleId& role,
                                             const std::optional<std::string>& card_id);
// The same resolution, without removing anything.
std::optional<RoleArtifact> peek_role_output(RoleOutputStores& stores, const std::string& project_id,
                                             const RoleId& role,
                                             const std::optional<std::string>& card_id);
// The persistence copy for the exact key.
std::optional<RoleArtifact> archived_role_output(RoleOutputStores& stores,
                                                 const std::string& project_id, const RoleId& role,
                                                 const std::optional<std::string>& card_id);
void warn_ambiguous_role_output(const std::string& project_id, const RoleId& role,
                                std::size_t candidate_count);

}  // namespace qb::agents
