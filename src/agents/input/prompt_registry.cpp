/*
 * Keeps track of the prompts and hop actions that await an answer, spread over several maps that
 * each have their own mutex. Raising a prompt fills the maps one after another, and answering or
 * ending a session takes entries out again. The locks for these maps are taken in turn rather than
 * nested, so another thread can see a prompt that is only partly raised or settled. Settled ids
 * move to bounded lists that let a late duplicate be told from an unknown prompt, and clearing
 * gates tells a notifier which projects changed.
 */
#include "agents/input/prompt_registry.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/events/emit.h"
#include "log/log.h"
#include "util/json/write.h"
#include "util/uuid.h"

namespace qb::agents {

// Keeps only the newest kSettledKept ids and drops the oldest first. An id added twice takes two
// places.
void SettledList::add(std::string id) {
  std::lock_guard lock(mutex_);
  ids_.push_back(std::move(id));
  while (ids_.size() > kSettledKept) ids_.pop_front();
}

// False means either never settled or settled so long ago that newer ids pushed it out.
bool SettledList::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return std::ranges::find(ids_, id) != ids_.end();
}

// Wall-clock time, so it can step backwards when the system clock is adjusted.
std::uint64_t now_epoch_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The owner is recorded first and the gate last, so by the time the gate is visible an answer can
// already be routed to its session. Raising the same id again replaces its entries, but an
// optional part that is absent leaves an older entry as it was.
void raise_prompt(PromptRegistry& registry, RaisedPrompt prompt) {
  {
    std::lock_guard lock(registry.pending_mutex);
    registry.pending.insert_or_assign(prompt.tool_use_id, prompt.session_id);
  }
  if (prompt.tool_input) {
    std::lock_guard lock(registry.inputs_mutex);
    registry.inputs.insert_or_assign(prompt.tool_use_id, std::move(*prompt.tool_input));
  }
  if (prompt.project_id) {
    std::lock_guard lock(registry.outstanding_mutex);
    // Creates the project's set on its first prompt; settle_outstanding removes the set once it is
    // empty.
    registry.outstanding[*prompt.project_id].insert(prompt.tool_use_id);
  }
  if (prompt.shell) {
    std::lock_guard lock(registry.shell_mutex);
    registry.shell.insert_or_assign(prompt.tool_use_id, std::move(*prompt.shell));
  }
  pending_prompt_upsert(registry,
                        PendingGate{std::move(prompt.event), prompt.tool_use_id, prompt.session_id,
                                    prompt.project_id, now_epoch_ms()});
}

// Stores or replaces the gate without calling the notifier; only clear_pending_gates does that.
void pending_prompt_upsert(PromptRegistry& registry, PendingGate gate) {
  // Copied out first, because the gate that holds the id is itself moved into the map.
  std::string id = gate.tool_use_id;
  std::lock_guard lock(registry.gates_mutex);
  registry.gates.insert_or_assign(std::move(id), std::move(gate));
}

// Returns a copy, so the answer stays usable after the lock is gone, though the prompt may be
// settled by then.
std::optional<std::string> pending_prompt_lookup(PromptRegistry& registry,
                                                 std::string_view tool_use_id) {
  std::lock_guard lock(registry.pending_mutex);
  auto it = registry.pending.find(tool_use_id);
  if (it == registry.pending.end()) return std::nullopt;
  return it->second;
}

// Touches the owner map alone: the remembered input, gate and shell request stay, and the id is
// not marked as settled.
void remove_pending_prompt(PromptRegistry& registry, std::string_view tool_use_id) {
  std::lock_guard lock(registry.pending_mutex);
  if (auto it = registry.pending.find(tool_use_id); it != registry.pending.end())
    registry.pending.erase(it);
}

// Hands the input over once; a second call for the same id gets nullopt.
std::optional<json::Value> take_remembered_input(PromptRegistry& registry,
                                                 std::string_view tool_use_id) {
  std::lock_guard lock(registry.inputs_mutex);
  auto it = registry.inputs.find(tool_use_id);
  if (it == registry.inputs.end()) return std::nullopt;
  json::Value input = std::move(it->second);
  registry.inputs.erase(it);
  return input;
}

// Names the project only when its last outstanding prompt goes. With prompts a and b in one
// project, settling a gives nullopt and settling b gives the project. An unknown id also gives
// nullopt.
std::optional<std::string> settle_outstanding(PromptRegistry& registry,
                                              std::string_view tool_use_id) {
  std::lock_guard lock(registry.outstanding_mutex);
  for (auto it = registry.outstanding.begin(); it != registry.outstanding.end(); ++it) {
    auto found = it->second.find(tool_use_id);
    if (found == it->second.end()) continue;
    it->second.erase(found);
    if (!it->second.empty()) return std::nullopt;
    // Copied before the erase destroys the key.
    std::string project = it->first;
    registry.outstanding.erase(it);
    return project;
  }
  return std::nullopt;
}

// Sends a payload like {"projectId":"p1"}. A failed emit is logged and does not reach the caller.
void emit_pending_gates_settled(const std::string& project_id) {
  std::string payload;
  json::Writer w(payload);
  w.begin_object();
  w.key("projectId");
  w.string(project_id);
  w.end_object();
  if (auto sent = events::emit("pending-gates-changed", std::move(payload)); !sent)
    QB_WARN("quillbark_lib::commands::agents::pending_gates",
            "pending gates: the settle event could not be emitted",
            {"error", sent.error().message()});
}

// Replaces any earlier notifier; an empty function switches notification off.
void set_gates_changed_notifier(PromptRegistry& registry,
                                std::function<void(const std::string&)> notifier) {
  std::lock_guard lock(registry.notifier_mutex);
  registry.gates_changed = std::move(notifier);
}

// Removes the gates and then notifies each affected project once: two gates of p1 give a single
// call. Unknown ids are skipped, and if nothing was removed no call is made.
void clear_pending_gates(PromptRegistry& registry, const std::vector<std::string>& tool_use_ids) {
  std::vector<std::string> projects;
  {
    std::lock_guard lock(registry.gates_mutex);
    for (const auto& id : tool_use_ids) {
      auto it = registry.gates.find(id);
      if (it == registry.gates.end()) continue;
      // A gate without a project, or with an empty one, is still erased but notifies nobody.
      if (const auto& project = it->second.project_id;
          project && !project->empty() && std::ranges::find(projects, *project) == projects.end())
        projects.push_back(*project);
      registry.gates.erase(it);
    }
  }
  // The notifier is copied under its lock and called with no lock held, so it may call back into
  // the registry without deadlocking.
  std::function<void(const std::string&)> notify;
  {
    std::lock_guard lock(registry.notifier_mutex);
    notify = registry.gates_changed;
  }
  if (!notify) return;
  for (const auto& project : projects) notify(project);
}

// Clears everything tied to one session and returns the ids of the prompts it owned. Those ids
// count as settled from then on, so a late answer becomes a no-op instead of NotFound.
std::vector<std::string> settle_session_prompts(PromptRegistry& registry,
                                                std::string_view session_id) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(registry.pending_mutex);
    for (auto it = registry.pending.begin(); it != registry.pending.end();) {
      if (it->second == session_id) {
        ids.push_back(it->first);
        // Marked as settled before pending_mutex is released, so a lookup that no longer finds the
        // owner can already find the id in the settled list.
        registry.settled.add(it->first);
        it = registry.pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    // Searched by session rather than by the collected ids, so a shell request without an owner
    // entry goes as well.
    std::lock_guard lock(registry.shell_mutex);
    for (auto it = registry.shell.begin(); it != registry.shell.end();) {
      if (it->second.session_id == session_id)
        it = registry.shell.erase(it);
      else
        ++it;
    }
  }
  for (const auto& id : ids) {
    (void)take_remembered_input(registry, id);
    (void)settle_outstanding(registry, id);
  }
  // Collected first and cleared afterwards, because clear_pending_gates takes gates_mutex itself.
  // Gates of hop actions carry an empty session id and so do not match a real session.
  std::vector<std::string> gated;
  {
    std::lock_guard lock(registry.gates_mutex);
    for (const auto& [id, gate] : registry.gates)
      if (gate.session_id == session_id) gated.push_back(id);
  }
  clear_pending_gates(registry, gated);
  return ids;
}

// Claims a shell request for answering. The checks and the removal share one lock, so only one of
// two racing answers gets it; a wrong session, kind or request id leaves it in place for the right
// answer.
Result<ShellRequest> take_shell_pending_request(PromptRegistry& registry,
                                                std::string_view session_id,
                                                std::string_view tool_use_id,
                                                std::string_view request_id,
                                                ShellRequestKind kind) {
  const std::string id(tool_use_id);
  std::lock_guard lock(registry.shell_mutex);
  auto it = registry.shell.find(tool_use_id);
  if (it == registry.shell.end())
    return fail(ErrorKind::InvalidInput,
                "no pending request " + id + " (unknown or already answered)");
  if (it->second.session_id != session_id)
    return fail(ErrorKind::InvalidInput,
                "request " + id + " belongs to another session; it stays pending");
  if (it->second.kind != kind)
    return fail(ErrorKind::InvalidInput,
                "request " + id + " is a different kind of prompt; it stays pending");
  if (it->second.request_id != request_id)
    return fail(ErrorKind::InvalidInput,
                "request id does not match the pending request " + id + "; it stays pending");
  ShellRequest taken = std::move(it->second);
  registry.shell.erase(it);
  return taken;
}

// Undoes a take, so that the request can be answered again under the same id. An entry already
// stored under that id is overwritten.
void put_back_shell_request(PromptRegistry& registry, std::string tool_use_id,
                            ShellRequest request) {
  std::lock_guard lock(registry.shell_mutex);
  registry.shell.insert_or_assign(std::move(tool_use_id), std::move(request));
}

// Returns a copy and claims nothing: another caller may take the request right after.
std::optional<ShellRequest> peek_shell_request(PromptRegistry& registry,
                                               std::string_view tool_use_id) {
  std::lock_guard lock(registry.shell_mutex);
  auto it = registry.shell.find(tool_use_id);
  if (it == registry.shell.end()) return std::nullopt;
  return it->second;
}

// The new UUID serves as both the action's id and its gate's tool_use_id, and it is not entered in
// the owner map, so an answer to it takes the hop path. fetch_add returns the old count: if that
// was 4, this occurrence is 5.
HopAction raise_hop_action(PromptRegistry& registry, std::string project_id,
                           std::optional<std::string> card_id, events::AgentEvent event) {
  HopAction action{new_uuid_v4(), std::move(project_id), std::move(card_id),
                   registry.hop_occurrences.fetch_add(1) + 1};
  {
    std::lock_guard lock(registry.hops_mutex);
    registry.hops.insert_or_assign(action.id, action);
  }
  // The gate comes after the action, so an answer prompted by the gate finds the action already in
  // place.
  std::lock_guard lock(registry.gates_mutex);
  registry.gates.insert_or_assign(
      action.id, PendingGate{std::move(event), action.id, "", action.project_id, now_epoch_ms()});
  return action;
}

}  // namespace qb::agents
