#include "gsd/chain/chain_session_observer.h"

#include <functional>
#include <utility>

#include "agents/session_observer.h"
#include "gsd/chain/registry.h"
#include "gsd/chain/stage_turn_end.h"
#include "gsd/chain/typed_stage.h"

namespace qb::gsd {

namespace {

class TypedStageHold final : public agents::DeliveryHold {
 public:
  TypedStageHold(std::shared_ptr<ChainRegistry> registry, TypedStageAdmission admission,
                 std::string session_id)
      : registry_(std::move(registry)),
        admission_(std::move(admission)),
        session_id_(std::move(session_id)) {}

  void delivered(const std::function<bool()>& session_runs) override {
    // Confirmed first: an end the session reports from now on ends the
    // stage, so the session is judged only after.
    admission_.delivered();
    // Nothing runs the stage's turn in a session that is gone: the stage
    // ends as that session's end would have ended it.
    if (admission_.stage_id() && !session_runs())
      end_typed_stage_session(registry_, session_id_, false);
  }

 private:
  std::shared_ptr<ChainRegistry> registry_;
  TypedStageAdmission admission_;
  std::string session_id_;
};

rt::Task<std::expected<std::unique_ptr<agents::DeliveryHold>, std::string>> admit_text(
    std::shared_ptr<const ManagedState> app, std::shared_ptr<ChainRegistry> registry,
    agents::OutgoingText text) {
  auto command = gsd_parse_typed_command(text.text);
  if (!command) co_return std::unique_ptr<agents::DeliveryHold>();
  auto admitted =
      co_await admit_gsd_typed_stage(app, std::move(*command), text.project_path, text.session_id,
                                     text.agent_id, std::move(text.project_id));
  if (!admitted) co_return std::unexpected(std::move(admitted).error());
  co_return std::make_unique<TypedStageHold>(std::move(registry), std::move(*admitted),
                                             std::move(text.session_id));
}

class ChainSessionObserver final : public agents::SessionObserver {
 public:
  explicit ChainSessionObserver(std::shared_ptr<ChainRegistry> registry)
      : registry_(std::move(registry)) {}

  // Not a coroutine itself: the work runs on copies, never on this object.
  rt::Task<std::expected<std::unique_ptr<agents::DeliveryHold>, std::string>> before_delivery(
      std::shared_ptr<const ManagedState> app, agents::OutgoingText text) override {
    return admit_text(std::move(app), registry_, std::move(text));
  }
  void on_event(std::string_view session_id, const events::AgentEvent& event) override {
    feed_typed_stage_event(registry_, session_id, event);
  }
  bool keeps_session(std::string_view session_id) override {
    return stage_session_kept(registry_, session_id);
  }
  bool drives_session(std::string_view session_id) override {
    return stage_bound_to_session(registry_, session_id);
  }
  // The stage's process ended: the chain learns it from the session's
  // teardown, as a process end, whether or not it was stopped.
  void on_stage_end(const agents::StageEnd& end) override {
    // A one-shot program's stage that takes more text goes on in the
    // session started for that text: its end is that session's. A session
    // that went without its result (a crash, a cancel, a kept session that
    // died) takes no more text: its stage ends with it.
    const bool goes_on =
        end.ended_at_result && with_chain_record(*registry_, end.project_id, [&](ChainRecord& r) {
          return r.current_stage && r.current_stage->stage_id == end.stage_id &&
                 r.current_stage->marks.session_kept;
        });
    if (!goes_on) end_stage_turn(registry_, end.project_id, end.stage_id, std::nullopt, false);
  }
  // A running stage of this chain asked the user something it offered no
  // option for: the chain stops on the question until the user answers.
  bool on_stage_needs_input(const agents::StageQuestion& question) override {
    const bool applied = with_chain_record(*registry_, question.project_id, [&](ChainRecord& r) {
      if (!r.current_stage || r.current_stage->stage_id != question.stage_id ||
          !std::holds_alternative<chain_state::Running>(r.state))
        return false;
      r.current_stage->needs_input = question.header;
      r.state = chain_state::Stopped{stop::NeedsInput{question.header}};
      return true;
    });
    if (applied) publish_chain_snapshot(*registry_, question.project_id);
    return applied;
  }
  void on_end(std::string_view session_id, bool cancelled) override {
    end_typed_stage_session(registry_, session_id, cancelled);
  }
  void on_stop_asked(std::string_view session_id) override {
    (void)mark_stage_stop_cancel(*registry_, session_id);
  }

 private:
  std::shared_ptr<ChainRegistry> registry_;
};

}  // namespace

bool register_chain_registry(ManagedState& state, std::shared_ptr<ChainRegistry> registry) {
  if (!registry || state.get<ChainRegistry>()) return false;
  auto observers = agents::session_observers_of(state);
  if (!observers || !state.put(registry)) return false;
  observers->add(std::make_shared<ChainSessionObserver>(registry));
  return true;
}

}  // namespace qb::gsd
