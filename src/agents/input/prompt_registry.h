#pragma once
// The prompts that wait on the user: permission requests and agents'
// questions of live sessions (keyed by the agent's tool-use id), the engine's
// own hop actions, the pending gates the front end lists again after a
// reload, and the lists of recently settled ids that make a repeated answer a
// harmless no-op. Every map has its own lock, held for one step only, never
// across an await and never together with another.
//
//   raise_prompt(registry, {.tool_use_id = id, .session_id = sid, ...});   // a prompt opens
//   auto owner = pending_prompt_lookup(registry, id);                      // an answer arrives
//   settle_session_prompts(registry, sid);                                 // the session ends

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/agent_event.h"
#include "util/error.h"
#include "util/json/fwd.h"

namespace qb::agents {

inline constexpr std::size_t kSettledKept = 256;

struct PendingGate {
  events::AgentEvent event;
  std::string tool_use_id;
  std::string session_id;
  std::optional<std::string> project_id;
  std::uint64_t opened_at_ms = 0;
};

struct HopAction {
  std::string id;
  std::string project_id;
  std::optional<std::string> card_id;
  std::uint64_t occurrence = 0;
};

enum class ShellRequestKind { Permission, Question };

// A prompt of a shell chat, brokered by the studio rather than the agent.
struct ShellRequest {
  std::string session_id;
  std::string request_id;
  ShellRequestKind kind = ShellRequestKind::Permission;
  std::string tool;
  std::optional<std::string> gsd_stage_key;
};

// A list of ids that keeps the newest `kSettledKept`.
class SettledList {
 public:
  void add(std::string id);
  bool contains(std::string_view id) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> ids_;
};

class PromptRegistry {
 public:
  // Tool-use id to the session that owns the prompt.
  std::mutex pending_mutex;
  std::map<std::string, std::string, std::less<>> pending;
  // The tool inputs of pending permission prompts.
  std::mutex inputs_mutex;
  std::map<std::string, json::Value, std::less<>> inputs;
  // Per project, the tool-use ids still waiting.
  std::mutex outstanding_mutex;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> outstanding;
  SettledList settled;

  std::mutex hops_mutex;
  std::map<std::string, HopAction, std::less<>> hops;
  SettledList settled_hops;
  std::atomic<std::uint64_t> hop_occurrences{0};

  std::mutex gates_mutex;
  std::map<std::string, PendingGate, std::less<>> gates;
  std::mutex notifier_mutex;
  std::function<void(const std::string& project_id)> gates_changed;

  std::mutex shell_mutex;
  std::map<std::string, ShellRequest, std::less<>> shell;
};

// What the prompt-raising side registers.
struct RaisedPrompt {
  std::string tool_use_id;
  std::string session_id;
  std::optional<std::string> project_id;
  events::AgentEvent event;
  // Permission prompts: the input the tool runs with unless the user edits it.
  std::optional<json::Value> tool_input;
  // Shell chats: the studio brokers the request.
  std::optional<ShellRequest> shell;
};

void raise_prompt(PromptRegistry& registry, RaisedPrompt prompt);

// Stores the gate under its own prompt id; a gate already there is replaced.
void pending_prompt_upsert(PromptRegistry& registry, PendingGate gate);

std::optional<std::string> pending_prompt_lookup(PromptRegistry& registry,
                                                 std::string_view tool_use_id);
void remove_pending_prompt(PromptRegistry& registry, std::string_view tool_use_id);
std::optional<json::Value> take_remembered_input(PromptRegistry& registry,
                                                 std::string_view tool_use_id);
// Takes the id out of its project's outstanding set; the project id when that
// set is now empty.
std::optional<std::string> settle_outstanding(PromptRegistry& registry,
                                              std::string_view tool_use_id);

// Removes the gates of these ids and tells the notifier once per project.
void clear_pending_gates(PromptRegistry& registry, const std::vector<std::string>& tool_use_ids);
// The notifier start-up installs: "quillbark://pending-gates-changed" {projectId}.
void emit_pending_gates_settled(const std::string& project_id);
void set_gates_changed_notifier(PromptRegistry& registry,
                                std::function<void(const std::string&)> notifier);

// At a session's end: every prompt it owns is settled (registry, inputs,
// outstanding sets, shell requests, gates) and its id noted as settled, so a
// late answer is a no-op. The ids it settled.
std::vector<std::string> settle_session_prompts(PromptRegistry& registry,
                                                std::string_view session_id);

// Takes a pending shell request after checking it against the answer; the
// request stays pending on every refusal.
Result<ShellRequest> take_shell_pending_request(PromptRegistry& registry,
                                                std::string_view session_id,
                                                std::string_view tool_use_id,
                                                std::string_view request_id, ShellRequestKind kind);
void put_back_shell_request(PromptRegistry& registry, std::string tool_use_id,
                            ShellRequest request);
std::optional<ShellRequest> peek_shell_request(PromptRegistry& registry,
                                               std::string_view tool_use_id);

// The engine raises a hop action: a fresh id, the next occurrence number,
// its record and its gate. The record.
HopAction raise_hop_action(PromptRegistry& registry, std::string project_id,
                           std::optional<std::string> card_id, events::AgentEvent event);

std::uint64_t now_epoch_ms();

}  // namespace qb::agents
