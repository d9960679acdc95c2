/*
 * Adapts the restore, rewind, undo and capture commands to the time_machine code. Two local
 * helpers turn the admission and session state into callbacks: one takes the project's lease, the
 * other asks whether a turn is running. A handler that needs them builds them first, then passes
 * them on with its payload and awaits the result. Building them does not take the lease or look at
 * the sessions; that happens when the called code invokes them.
 */
#include "commands/time_machine/checkpoint_handlers.h"

#include <memory>

#include "agents/live_sessions.h"
#include "gsd/admission_lease.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::commands {

namespace {

// The closure holds admission.shared() and its own copy of the project id, so it does not refer
// back to the handler's arguments. Each call tries for a new lease; nullopt means none was given.
time_machine::LeaseTaker lease_taker(const Admission& admission, std::string project_id) {
  return [admission = admission.shared(), project_id]() -> std::optional<std::any> {
    auto lease = gsd::take_admission_lease(admission, project_id);
    if (!lease) return std::nullopt;
    // std::any accepts only copyable types, so the lease is moved behind a shared_ptr. It is
    // destroyed when the last copy of the any goes away, so the caller must keep one for as long
    // as it needs the lease.
    return std::any(std::make_shared<gsd::AdmissionLease>(std::move(*lease)));
  };
}

time_machine::RestoreGuards guards(const Admission& admission, const Agents& agents,
                                   const std::string& project_id) {
  // turn_running keeps a copy of agents->sessions and queries it on each call, so it reports the
  // state at that moment and not the one at the start of the command.
  return {.take_lease = lease_taker(admission, project_id),
          .turn_running = [sessions = agents->sessions, project_id] {
            return agents::project_turn_running(*sessions, project_id);
          }};
}

}  // namespace

rt::Task<Result<time_machine::RestoreOutcome>> checkpoint_restore_at(
    time_machine::Registry db, Admission admission, Agents agents, std::string project_id,
    std::uint64_t seq, std::vector<time_machine::ChangedFile> files, bool delete_added) {
  auto held = guards(admission, agents, project_id);
  // A given seq goes with a final true; checkpoint_restore_last passes nullopt and false in the
  // same two places.
  co_return co_await time_machine::run_checkpoint_restore(db, project_id, seq, std::move(files),
                                                          delete_added, std::move(held), true);
}

rt::Task<Result<time_machine::RestoreOutcome>> checkpoint_restore_last(
    time_machine::Registry db, Admission admission, Agents agents, std::string project_id,
    std::vector<time_machine::ChangedFile> files, bool delete_added) {
  auto held = guards(admission, agents, project_id);
  co_return co_await time_machine::run_checkpoint_restore(
      db, project_id, std::nullopt, std::move(files), delete_added, std::move(held), false);
}

rt::Task<Result<time_machine::CascadeResult>> time_machine_cascade_undo(
    time_machine::Registry db, Admission admission, time_machine::CascadePayload payload) {
  // Copies the project id out of payload before payload is moved below. This command has no Agents
  // argument, so it passes a lease taker without a running-turn check.
  auto take = lease_taker(admission, payload.project_id);
  co_return co_await time_machine::time_machine_cascade_undo(db, std::move(payload),
                                                             std::move(take));
}

rt::Task<Result<time_machine::RewindResult>> time_machine_rewind_to(
    time_machine::Registry db, TimeMachine state, Admission admission, Agents agents,
    time_machine::KeyframePayload payload) {
  // Keep this a separate statement: inside the call, the order of the arguments is not fixed, and
  // payload could be moved from before its project_id is read.
  auto held = guards(admission, agents, payload.project_id);
  co_return co_await time_machine::time_machine_rewind_to(db, state.shared(), std::move(payload),
                                                          std::move(held));
}

rt::Task<Result<time_machine::RestoreInPlaceResult>> time_machine_restore_in_place(
    time_machine::Registry db, Admission admission, Agents agents,
    time_machine::KeyframePayload payload) {
  auto held = guards(admission, agents, payload.project_id);
  co_return co_await time_machine::time_machine_restore_in_place(db, std::move(payload),
                                                                 std::move(held));
}

rt::Task<Result<time_machine::KeyframeRow>> time_machine_capture_keyframe(
    time_machine::Registry db, Window window, time_machine::CapturePayload payload) {
  co_return co_await time_machine::time_machine_capture_keyframe(db, window.shared(),
                                                                 std::move(payload));
}

rt::Task<Result<time_machine::DesignerCapture>> quillbark_capture_for_designer(
    Window window, time_machine::DesignerCapturePayload payload) {
  co_return co_await time_machine::quillbark_capture_for_designer(window.shared(),
                                                                  std::move(payload));
}

rt::Task<Result<void>> time_machine_resume_live(TimeMachine state,
                                                time_machine::ResumePayload payload) {
  co_return co_await time_machine::time_machine_resume_live(state.shared(), std::move(payload));
}

}  // namespace qb::commands
