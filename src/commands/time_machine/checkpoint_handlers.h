/*
 * Declares the coroutine handlers that the time machine registration binds to command names. They
 * take their arguments by value, because a coroutine keeps its parameters in its frame while it is
 * suspended, where a reference could outlive its target. Parameter order matches the argument
 * names listed at registration, so change both together.
 */
#pragma once
// The restore and cascade commands' handlers: they hand the history code the
// project's stage admission lease and the live sessions' turn state.

#include <cstdint>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "core/command/args.h"
#include "gsd/admission.h"
#include "history/time_machine/cascade_undo.h"
#include "history/time_machine/restore.h"
#include "history/time_machine/rewind.h"
#include "history/time_machine/window_capture.h"

namespace qb::commands {

using Admission = cmd::State<gsd::GsdAdmission>;
using Agents = cmd::State<agents::AgentState>;
using TimeMachine = cmd::State<time_machine::TimeMachineState>;
using Window = cmd::State<time_machine::WindowPictures>;

// Passes seq on to the restore code, guarded by the lease and the running-turn check.
rt::Task<Result<time_machine::RestoreOutcome>> checkpoint_restore_at(
    time_machine::Registry db, Admission admission, Agents agents, std::string project_id,
    std::uint64_t seq, std::vector<time_machine::ChangedFile> files, bool delete_added);
// Has the same guards but no seq, which leaves the choice of checkpoint to the restore code.
rt::Task<Result<time_machine::RestoreOutcome>> checkpoint_restore_last(
    time_machine::Registry db, Admission admission, Agents agents, std::string project_id,
    std::vector<time_machine::ChangedFile> files, bool delete_added);
// Supplies only the lease taker, since it is given no Agents.
rt::Task<Result<time_machine::CascadeResult>> time_machine_cascade_undo(
    time_machine::Registry db, Admission admission, time_machine::CascadePayload payload);

// Reads the project for its guards from the payload, and unlike the in-place restore also hands on
// the TimeMachine state.
rt::Task<Result<time_machine::RewindResult>> time_machine_rewind_to(
    time_machine::Registry db, TimeMachine state, Admission admission, Agents agents,
    time_machine::KeyframePayload payload);
rt::Task<Result<time_machine::RestoreInPlaceResult>> time_machine_restore_in_place(
    time_machine::Registry db, Admission admission, Agents agents,
    time_machine::KeyframePayload payload);

rt::Task<Result<time_machine::KeyframeRow>> time_machine_capture_keyframe(
    time_machine::Registry db, Window window, time_machine::CapturePayload payload);
rt::Task<Result<time_machine::DesignerCapture>> quillbark_capture_for_designer(
    Window window, time_machine::DesignerCapturePayload payload);
// Works from the TimeMachine state and payload alone, with no database or lease.
rt::Task<Result<void>> time_machine_resume_live(TimeMachine state,
                                                time_machine::ResumePayload payload);

}  // namespace qb::commands
