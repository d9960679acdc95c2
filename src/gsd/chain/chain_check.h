#pragma once
// The chain check the front end asks for (and the usage-limit recheck runs):
// begin a check on the record unless a stopped step's turn still runs, run the
// chain step on a blocking worker, settle it, answer the snapshot. A project
// whose newest history row is a finished new-project or new-milestone stage
// continues from that start command.

#include <memory>
#include <string>

#include "gsd/chain/admission_waits.h"
#include "gsd/chain/chain_step.h"
#include "gsd/chain/registry.h"
#include "util/rt/task.h"

namespace qb::gsd {

// A check's outcome, with whether the project runs autonomously (asked only
// when the outcome names a next step and the caller wants to know).
struct CheckOutcome {
  StepOutcome step;
  bool autonomous = false;
};

rt::Task<ChainSnapshot> gsd_chain_check_step(std::shared_ptr<ChainRegistry> registry,
                                             std::string project_id, std::string check_input);

// Runs one begun check on a blocking worker and waits for it; a worker that
// fails ends as routerFailed "the GSD check stopped unexpectedly".
rt::Task<CheckOutcome> run_chain_check(std::shared_ptr<ChainRegistry> registry,
                                       CheckRequest request, bool ask_autonomy = false);

// Waits (at most 5 s) until the history writer took every write queued so far.
rt::Task<void> wait_for_history_writer(std::shared_ptr<ChainRegistry> registry);

}  // namespace qb::gsd
