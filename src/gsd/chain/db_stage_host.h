#pragma once
// The application's stage host: stage chats in the `conversations` table,
// stage sessions started through the agent session start under the engine
// gate, texts delivered into a session's input. A host remembers which chats
// each stage chat it opened archived, so that it can bring them back.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/managed_state.h"
#include "gsd/chain/project_folder.h"
#include "gsd/chain/stage_host.h"

namespace qb::gsd {

class ChainRegistry;

// The model tier of a seat, by exact seat name; none for any other seat.
std::optional<std::string_view> seat_model_tier(std::string_view seat);

class DbStageHost final : public StageHost {
 public:
  explicit DbStageHost(std::shared_ptr<const ManagedState> app);

  rt::Task<std::uint8_t> is_session_busy(std::string session_id) override;
  rt::Task<HostText> open_stage_chat(std::string project_id, StageMeta meta) override;
  rt::Task<void> undo_stage_chat(std::string project_id, std::string conversation_id) override;
  rt::Task<HostText> launch_stage_session(StageLaunch launch, StageSessionTag tag) override;
  rt::Task<void> cancel_stage_session(std::string session_id) override;
  rt::Task<HostSent> send_to_session(std::string session_id, std::string command) override;
  rt::Task<HostDone> mark_typed_stage_chat(std::string conversation_id, StageMeta meta) override;
  rt::Task<std::vector<std::string>> rotate_project_sessions(
      std::string project_id, std::vector<std::string> keep) override;
  rt::Task<HostSent> send_text_to_session(std::string session_id, std::string text) override;

  struct Archived {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>, std::less<>> by_chat;
  };

 private:
  std::shared_ptr<const ManagedState> app_;
  std::shared_ptr<Archived> archived_ = std::make_shared<Archived>();
};

}  // namespace qb::gsd
