#pragma once
// Stage commands the user types into a chat (/gsd:plan-phase 3 --gaps): the
// recogniser, and the registration that makes such a command the project's
// current stage, with origin "typed", before the message reaches the agent
// program, so that the chain follows its turn like one it started itself.
//
//   auto command = gsd_parse_typed_command(text);
//   auto result = co_await register_typed_stage(app, {*command, folder, session, "claude",
//   project});
//   // PassThrough: deliver as usual; Refused: do not deliver;
//   // Registered: deliver, then settle_typed_delivery(...) with the outcome.
//
// Every answer but a refusal may carry a send lease; the caller keeps it
// until the delivery has finished.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/events/agent_event.h"
#include "core/managed_state.h"
#include "db/pool_registry.h"
#include "gsd/admission.h"
#include "gsd/router/stage_command.h"
#include "util/rt/task.h"

namespace qb::gsd {

class ChainRegistry;

inline constexpr std::string_view kChainStepRunningText = "a chain step is already running";
inline constexpr std::string_view kGsdBeingChangedText = "GSD is being changed";
inline constexpr std::string_view kFinishingDecisionText =
    "Quillbark is finishing a decision on this project. Send this again in a moment.";
inline constexpr std::string_view kBackgroundTasksText =
    "A Claude Code chat on this project still runs background tasks that it started. Stop them "
    "in that chat, or close the chat, then try again.";

inline constexpr std::chrono::milliseconds kCheckSettleLimit{10000};

// The typed command of the message's first line, or none.
std::optional<GsdCommand> gsd_parse_typed_command(std::string_view text);

// The seat a command's verb runs on; empty for a verb of no stage kind.
std::string typed_stage_seat(const GsdCommand& command);

struct TypedStageRequest {
  GsdCommand command;
  std::string session_folder;
  std::string session_id;
  std::string agent_id;
  std::optional<std::string> project_id;
  // Becomes the stage's delivery-unconfirmed mark.
  bool start = true;
};

namespace typed_stage {
struct PassThrough {
  std::optional<SendLease> lease;
};
struct Refused {
  std::string message;
};
struct Registered {
  std::string project_id;
  std::string stage_id;
  SendLease lease;
};
}  // namespace typed_stage
using TypedStageResult =
    std::variant<typed_stage::PassThrough, typed_stage::Refused, typed_stage::Registered>;

rt::Task<TypedStageResult> register_typed_stage(std::shared_ptr<const ManagedState> app,
                                                TypedStageRequest request);

// After the delivery of a registered stage's message: a delivered one clears
// the stage's delivery-unconfirmed mark while it is still the current stage;
// an undelivered one is withdrawn.
void settle_typed_delivery(const std::shared_ptr<ChainRegistry>& registry,
                           std::string_view project_id, std::string_view stage_id, bool delivered);

// A typed stage admitted for a session start whose first message is the
// command. The start keeps it until the session runs (delivered()); dropped
// before that, a registered stage is withdrawn. The send lease goes with it.
class TypedStageAdmission {
 public:
  TypedStageAdmission() = default;
  TypedStageAdmission(std::shared_ptr<ChainRegistry> registry, TypedStageResult result);

  void delivered();
  // The registered stage's id; none when the message passes as an ordinary one.
  std::optional<std::string> stage_id() const;

 private:
  struct Held {
    std::shared_ptr<ChainRegistry> registry;
    TypedStageResult result;
    bool settled = false;
    ~Held();
  };
  std::unique_ptr<Held> held_;
};

// The registration for a fresh shell session that opens with a typed
// command; the refusal sentence ends the start.
rt::Task<std::expected<TypedStageAdmission, std::string>> admit_gsd_typed_stage(
    std::shared_ptr<const ManagedState> app, GsdCommand command, std::string project_path,
    std::string session_id, std::string agent_id, std::optional<std::string> shell_project_id);

// What the registration on the chain record is given.
struct TypedStageInput {
  std::string project_id;
  std::string project_folder;
  std::string session_id;
  std::string conversation_id;
  std::string agent_id;
  GsdCommand command;
  bool start = true;
};

// The new stage id, or the refusal sentence; the record is unchanged on a
// refusal.
std::expected<std::string, std::string> record_typed_stage(
    const std::shared_ptr<ChainRegistry>& registry, const TypedStageInput& input);

// Puts the record back as it was before the registration (the epoch and
// step generation stay raised); nothing happens unless the stage is still
// the current typed stage without an outcome.
void withdraw_typed_stage(const std::shared_ptr<ChainRegistry>& registry,
                          std::string_view project_id, std::string_view stage_id);

// Polls every 250 ms on the registry's clock while the project's chain is
// checking, up to `limit`; answers the time waited.
rt::Task<std::chrono::milliseconds> wait_check_settled(std::shared_ptr<ChainRegistry> registry,
                                                       std::string project_id,
                                                       std::chrono::milliseconds limit);

struct TypedStageProject {
  std::optional<std::string> folder;
  std::optional<std::string> conversation_id;
};
// Either half may be absent; never fails as a whole.
rt::Task<TypedStageProject> read_typed_stage_project(std::shared_ptr<const db::PoolRegistry> db,
                                                     std::string project_id);

// Compared exactly after trimming white space and trailing "/"; an absent
// stored folder matches nothing.
bool same_project_folder(const std::optional<std::string>& stored, std::string_view session);

// A chat session runs a typed stage's turn: its reader reports each event
// and the session's end here, and the chain takes them as the stage's
// (events and an end before the delivery was confirmed belong to the turn
// before).
// Nothing happens for a session that runs no typed stage.
void feed_typed_stage_event(const std::shared_ptr<ChainRegistry>& registry,
                            std::string_view session_id, const events::AgentEvent& event);
// Whether a stage's session stays open after the result just read: the
// chain sends it more (the start description, the design nudge) or the
// user's message is answered in the next turn.
bool stage_session_kept(const std::shared_ptr<ChainRegistry>& registry,
                        std::string_view session_id);
// Whether a chain's current stage runs in that chat session.
bool stage_bound_to_session(const std::shared_ptr<ChainRegistry>& registry,
                            std::string_view session_id);
void end_typed_stage_session(const std::shared_ptr<ChainRegistry>& registry,
                             std::string_view session_id, bool cancelled);

// The cancel button's mark: a stage about to run in the session whose turn
// has not started, that has no outcome and was not typed, is cancelled as
// soon as its turn starts. True when a stage was marked.
bool mark_stage_stop_cancel(ChainRegistry& registry, std::string_view session_id);

}  // namespace qb::gsd
