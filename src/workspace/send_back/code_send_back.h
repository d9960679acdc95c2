#pragma once
// Review notes sent back into the project's chat: the effect runner's
// "code-send-back" effect puts them into the chat session as a user message
// with an outbound record naming the effect and decision, and reads the
// outcome code to apply, hold or fail the effect. A chat whose agent process
// was started at the autonomous level takes no notes once the project's level
// is lower.
//
//   auto outcome = co_await deliver_code_send_back(app, std::move(request), std::nullopt);

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/managed_state.h"
#include "util/rt/task.h"

namespace qb::workspace {

enum class SendBackOutcome : std::uint8_t {
  TurnInFlight = 0,  // try later
  ChatGone = 1,
  OneShotChat = 2,  // cannot take an outbound message
  NotSent = 3,
  Delivered = 4,
  Uncertain = 6,  // handed over, arrival uncertain
};

inline constexpr std::string_view kSpawnLevelRefusal =
    "the dock process was spawned at Autonomous and AI permissions are lower now";

// What the send-back knows of a chat.
struct ChatView {
  std::string project_id;
  std::string project_path;
  std::string agent_id;
  bool shell = false;
};

// 1: no view, or one of another project or folder (folders compared
// normalised); 2: a chat whose program answers one prompt per run; else 0.
std::uint8_t send_back_target_check(const std::optional<ChatView>& view,
                                    std::string_view project_id, std::string_view project_folder);

struct SendBackRequest {
  std::optional<std::string> turn_marker;
  std::string project_id;
  std::string project_folder;
  std::string session_id;
  std::string effect_id;
  std::string decision_id;
  std::string notes;
};

// The effect runner's access to the chat, replaceable as a whole.
struct SendBackPort {
  std::function<rt::Task<std::optional<ChatView>>(std::string session_id)> view_lookup;
  // Present only with a replaced view lookup: answers the outcome itself.
  std::function<rt::Task<SendBackOutcome>(std::string project_id, std::string session_id,
                                          std::string notes,
                                          std::optional<std::string> turn_marker)>
      delivery_override;
};

// The live sessions of the application as the chats' views.
SendBackPort default_send_back_port(std::shared_ptr<const ManagedState> app);

// `app` is the application registered for background work, null in a run
// without a window. Never fails: every problem ends in an outcome.
rt::Task<SendBackOutcome> deliver_code_send_back(std::shared_ptr<const ManagedState> app,
                                                 SendBackRequest request,
                                                 std::optional<SendBackPort> port);

}  // namespace qb::workspace
