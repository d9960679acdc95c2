/*
 * Carries out the user's chain commands: start, stop, follow, and the fate of a message being
 * written. Each one decides and changes the chain record inside with_chain_record, then does its
 * outside work (cancelling, publishing, starting a stage) after that call has returned. A start
 * suspends several times on the way, so it tests the record again before it claims it. Subscribers
 * live under a mutex of their own, apart from the record.
 */
#include "gsd/chain/chain_actions.h"

#include <algorithm>

#include "gsd/chain/admission_waits.h"
#include "gsd/chain/chain_check.h"
#include "gsd/chain/check_runner.h"
#include "gsd/chain/handoff.h"
#include "gsd/chain/stage_start.h"
#include "gsd/chain/stage_turn_end.h"
#include "util/json/codec.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::gsd {

namespace {

bool checking_or_running(const ChainRecord& r) {
  return std::holds_alternative<chain_state::Checking>(r.state) ||
         std::holds_alternative<chain_state::Running>(r.state);
}

Result<ChainSnapshot> refuse(std::string json_text) {
  return fail(ErrorKind::InvalidInput, std::move(json_text));
}
// The kind goes into the JSON unescaped, so pass plain words only: "busy" gives {"kind":"busy"}.
Result<ChainSnapshot> refuse_kind(std::string_view kind) {
  return refuse(std::string(R"({"kind":")") + std::string(kind) + "\"}");
}

// True for empty text too. The range from tab to carriage return also covers line feed, vertical
// tab and form feed.
bool blank(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

rt::Task<Result<ChainSnapshot>> start_chain_project(std::shared_ptr<ChainRegistry> registry,
                                                    std::string project_id,
                                                    std::filesystem::path folder,
                                                    std::string description) {
  if (blank(description)) co_return refuse_kind("empty");
  // An early answer that spares the waits below. It does not reserve the chain, so the same test
  // is made again once the check is done.
  if (with_chain_record(*registry, project_id,
                        [](ChainRecord& r) { return checking_or_running(r); }))
    co_return refuse_kind("busy");
  co_await wait_for_effect_lease(registry, project_id, kEffectLeaseWait);

  // Taken before the check and kept in this coroutine until the record takes it over, so the
  // admission is held while the check runs.
  auto hold = AdmissionMarks::check(registry->admission(), project_id);
  if (!hold) co_return refuse_kind("busy");

  // Built by hand rather than by begin_chain_check: the record is not yet checking, and a refusal
  // below leaves its state as it was.
  CheckRequest request;
  request.project_id = project_id;
  request.check_input = folder.string();
  request.cancel = std::make_shared<rt::CancelToken>();
  request.fixed_step = "new-project";
  request.start_mark = true;
  CheckOutcome outcome = co_await run_chain_check(registry, std::move(request));
  // The decision is either a stop reason or a decided step. A version mismatch has its own kind
  // with the blocks listed; other reasons go out whole as a seatGate.
  if (auto* reason = std::get_if<StopReason>(&outcome.step.decision)) {
    if (auto* mismatch = std::get_if<stop::VersionMismatch>(reason))
      co_return refuse(R"({"kind":"versionGate","blocks":)" + json::to_string(mismatch->blocks) +
                       "}");
    co_return refuse(R"({"kind":"seatGate","reason":)" + json::to_string(*reason) + "}");
  }
  const auto& step = std::get<DecidedStep>(outcome.step.decision);
  // Only blocks on the step's own agent refuse the start. With blocks for agents A and B and a
  // step for A, A's block alone is reported; with a block for B only, the start goes on.
  std::vector<VersionBlock> own;
  for (const auto& b : step.blocked_by_version)
    if (b.agent_id == step.agent_id) own.push_back(b);
  if (!own.empty())
    co_return refuse(R"({"kind":"versionGate","blocks":)" + json::to_string(own) + "}");

  struct Begun {
    bool busy = false;
    StartToken token;
  };
  // The second busy test and the claim of the record share one hold of the lock, so no other check
  // or stage can slip in between them.
  Begun begun = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    Begun b;
    if (checking_or_running(r)) {
      b.busy = true;
      return b;
    }
    // Handed over before begin_chain_check, which takes a hold of its own only when the record has
    // none.
    r.admission_hold = std::move(*hold);
    (void)begin_chain_check(r, registry->admission(), project_id, folder.string());
    // The description is tied to the same step generation as the start token, so it can be matched
    // to this start and not to a later one.
    r.pending_start_description = std::make_pair(r.step_generation, description);
    b.token = StartToken{r.step_generation, r.epoch, false};
    return b;
  });
  if (begun.busy) co_return refuse_kind("busy");
  publish_chain_snapshot(*registry, project_id);

  auto factory = registry->services().stage_host_factory;
  // Without a factory the stage start is given a null host.
  StageStartRequest start{project_id,          folder.string(), step.command_line,
                          stage_meta_of(step), begun.token,     factory ? factory() : nullptr};
  ChainSnapshot snapshot = co_await start_gsd_stage(registry, std::move(start));
  // Cleared whatever the start answered, so the description does not stay behind for a later
  // stage.
  with_chain_record(*registry, project_id,
                    [](ChainRecord& r) { r.pending_start_description.reset(); });
  co_return snapshot;
}

ChainSnapshot stop_chain(std::shared_ptr<ChainRegistry> registry, std::string project_id) {
  struct Stop {
    std::shared_ptr<rt::CancelToken> cancel;
    std::optional<std::pair<std::string, std::string>> stage_cancel;
  };
  // What must be cancelled is only collected here and carried out after the record is released.
  // States other than checking, waiting and running pass through unchanged.
  Stop s = with_chain_record(*registry, project_id, [](ChainRecord& r) {
    Stop out;
    if (std::holds_alternative<chain_state::Checking>(r.state)) {
      // Raising both numbers outdates the check in flight: one begun at generation 7 still carries
      // 7 when it settles, while the record is at 8.
      r.epoch += 1;
      r.step_generation += 1;
      r.next_step.reset();
      r.state = chain_state::Stopped{stop::ByUser{}};
      out.cancel = std::move(r.check_cancel);
      r.check_cancel.reset();
    } else if (std::holds_alternative<chain_state::Waiting>(r.state)) {
      r.next_step.reset();
      r.state = chain_state::Stopped{stop::ByUser{}};
    } else if (auto* running = std::get_if<chain_state::Running>(&r.state)) {
      // A second stop of the same running stage changes nothing and asks for no second cancel.
      if (running->stop_requested) return out;
      running->stop_requested = true;
      if (!r.current_stage) return out;
      CurrentStage& stage = *r.current_stage;
      // With an outcome, a begun turn, a typed stage or an unconfirmed delivery, only
      // stop_requested is left behind; the state stays running and no session cancel is asked for.
      if (stage.outcome || stage.turn_started || stage.origin == StageOrigin::Typed ||
          stage.marks.delivery_unconfirmed)
        return out;
      if (stage.session_id) {
        stage.marks.stop_cancel_armed = true;
        out.stage_cancel = std::make_pair(stage.stage_id, *stage.session_id);
      } else {
        // No session exists to cancel yet, so the wish is kept on the stage's marks.
        stage.marks.stop_pending = true;
      }
    }
    return out;
  });
  if (s.cancel) s.cancel->cancel();
  publish_chain_snapshot(*registry, project_id);
  // Read before the cancel is spawned, so the answer does not wait for it.
  ChainSnapshot snapshot = gsd_chain_snapshot(*registry, project_id);
  if (s.stage_cancel)
    spawn_stage_stop_cancel(registry, project_id, s.stage_cancel->first, s.stage_cancel->second);
  return snapshot;
}

ChainSnapshot follow_chain_state(ChainRegistry& registry, std::string_view project_id,
                                 std::function<bool(const ChainSnapshot&)> deliver,
                                 std::optional<std::string> subscription_id) {
  std::string id = subscription_id ? *subscription_id : registry.next_subscription_id();
  ChainSubscriber subscriber{id, std::move(deliver)};
  {
    // One hold of the lock: two subscriptions under one id leave one entry.
    std::lock_guard lock(RegistryAccess::subscribers_mutex(registry));
    auto& list = RegistryAccess::subscribers(registry)[std::string(project_id)];
    std::erase_if(list, [&](const ChainSubscriber& s) { return s.id == id; });
    list.push_back(std::move(subscriber));
  }
  // Read after the subscriber is on the list: a change in between may arrive twice, as a delivery
  // and in this snapshot, but is not missed.
  return gsd_chain_snapshot(registry, project_id);
}

void end_chain_subscription(ChainRegistry& registry, std::string_view project_id,
                            std::string_view subscription_id) {
  std::lock_guard lock(RegistryAccess::subscribers_mutex(registry));
  auto& map = RegistryAccess::subscribers(registry);
  if (auto it = map.find(project_id); it != map.end()) {
    std::erase_if(it->second, [&](const ChainSubscriber& s) { return s.id == subscription_id; });
    // A project whose last subscriber left gives up its map entry, so empty lists do not pile up.
    if (it->second.empty()) map.erase(it);
  }
}

Result<void> note_chain_user_message(std::shared_ptr<ChainRegistry> registry,
                                     std::string project_id, std::string_view state) {
  // Checked before the record is touched, so an unknown word changes nothing.
  if (state != "pending" && state != "written" && state != "dropped")
    return fail(ErrorKind::InvalidInput, std::string(kUnknownUserMessageStateText));
  auto held = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    std::optional<std::string> taken;
    if (state == "pending") {
      r.user_message = true;
    } else if (state == "written") {
      r.user_message = false;
      // A written message discards the held stage id, so no outcome is applied for it here.
      r.held_stage_id.reset();
    } else {
      r.user_message = false;
      taken = std::move(r.held_stage_id);
      // Moving from an optional leaves it engaged, so without the reset the record would still
      // seem to hold a stage.
      r.held_stage_id.reset();
    }
    return taken;
  });
  if (held) apply_stage_outcome(registry, project_id, *held, turn_outcome::Finished{});
  return {};
}

}  // namespace qb::gsd
