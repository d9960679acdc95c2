/*
 * Checks how a candidate command, the seats and the router's answers turn into the next step or a
 * reason to stop. The first test is table-driven: each row starts from the default seats and a new
 * fake router, lets its own setup change them, calls compose_next_step once and compares the
 * decision as one line of text. The phase folder on disk is shared by the rows, so it is emptied
 * before each. The second test covers a candidate that equals the step already started.
 */
#include <gtest/gtest.h>

#include "../kit/kit_env.h"
#include "../router/fake_router.h"
#include "gsd/chain/chain_step.h"
#include "support/temp_dir.h"

namespace qb::gsd {
namespace {

namespace fs = std::filesystem;
using test::FakeRouter;

// `arrange` runs after the defaults are in place, so a row states only what differs from them.
// `want` is in the format of described().
struct Case {
  std::string name;
  GsdCommand candidate;
  std::function<void(StageSeats&, FakeRouter&)> arrange;
  std::string want;
};

// Flattens either outcome into one line, so a row can pin the command, seat, auto flag and lanes
// with a single comparison. A review step reads "code-review 3 --files=src/main.rs --codex
// @code-review lane:codex".
std::string described(const StepDecision& d) {
  if (auto* step = std::get_if<DecidedStep>(&d)) {
    std::string out = step->command_line + " @" + step->seat;
    // The word appears only when the flag is set, so an expected line without " auto" also checks
    // that auto_run is false.
    if (step->auto_run) out += " auto";
    for (const auto& lane : step->review_lanes) out += " lane:" + lane;
    return out;
  }
  // A stop is compared as its JSON text, which pins the kind, the field order and the exact
  // sentence in `detail`.
  return "stop " + json::to_string(std::get<StopReason>(d));
}

TEST(ComposeNextStep, FlagsSeatsAndTheKitsOwnForm) {
  qb::test::TempDir dir;
  const fs::path project = dir.path();
  test::write_file(project / "src/main.rs", "fn main() {}");
  // This file must exist: the row that uses it has to stop because of the space in the name, not
  // because the file is gone.
  test::write_file(project / "src/my file.rs", "");
  const fs::path phase = project / ".planning/phases/03-core";
  // `files` goes under `modified:` in the front matter as it is, so the caller supplies the
  // indent, the dash and the line end, as in "    - src/main.rs\n".
  const auto summary = [&](std::string_view files) {
    test::write_file(phase / "03-01-SUMMARY.md",
                     "---\nkey-files:\n  modified:\n" + std::string(files) + "---\n");
  };
  // Passing std::nullopt empties the seat, which differs from leaving it at its default agent.
  const auto set = [](StageSeats& s, StageSeat seat, std::optional<std::string> agent) {
    s.seats[static_cast<std::size_t>(seat)] = std::move(agent);
  };
  const std::vector<Case> cases{
      {"research before a plan",
       {"plan-phase", "3", {}},
       [](StageSeats&, FakeRouter& r) {
         r.hooks["plan:pre"] = {{"research", ""}};
       },
       "plan-phase 3 --research-phase 3 @research"},
      {"no research seat",
       {"plan-phase", "3", {}},
       [&](StageSeats& s, FakeRouter& r) {
         // The hook still asks for research, but its seat is empty. The plan step therefore runs
         // at its own seat with --skip-research, where the row above turned into a research step.
         r.hooks["plan:pre"] = {{"research", ""}};
         set(s, StageSeat::Research, std::nullopt);
       },
       "plan-phase 3 --skip-research @plan"},
      {"UI phase before a plan",
       {"plan-phase", "3", {}},
       [](StageSeats&, FakeRouter& r) {
         // The candidate is replaced here: plan-phase 3 goes in and ui-phase 3 comes out, at the
         // ui-spec seat.
         r.hooks["plan:pre"] = {{"ui", "workflow.ui_phase"}};
         r.gate = {true, false};
       },
       "ui-phase 3 @ui-spec"},
      {"discuss without its seat",
       {"discuss-phase", "2", {}},
       [&](StageSeats& s, FakeRouter&) {
         set(s, StageSeat::Discuss, std::nullopt);
         set(s, StageSeat::Research, std::nullopt);
         set(s, StageSeat::UiSpec, std::nullopt);
       },
       "plan-phase 2 --skip-research --skip-ui @plan"},
      {"UI phase on a program that cannot ask",
       {"ui-phase", "3", {}},
       [&](StageSeats& s, FakeRouter&) { set(s, StageSeat::UiSpec, "cursor"); },
       "ui-phase 3 --auto @ui-spec auto"},
      {"UI phase on claude",
       {"ui-phase", "3", {}},
       [](StageSeats&, FakeRouter&) {},
       "ui-phase 3 @ui-spec"},
      {"extra reviewers",
       {"code-review", "3", {}},
       [&](StageSeats& s, FakeRouter&) {
         // Only "codex" reaches the flags and the lanes. The name "unlisted" is dropped without
         // stopping the step.
         s.code_review_lanes = {"codex", "unlisted"};
         summary("    - src/main.rs\n");
       },
       "code-review 3 --files=src/main.rs --codex @code-review lane:codex"},
      {"a file the list cannot carry",
       {"code-review", "3", {}},
       [&](StageSeats& s, FakeRouter&) {
         s.code_review_lanes = {"cursor"};
         summary("    - src/my file.rs\n");
       },
       R"(stop {"kind":"reviewScope","phase":"3","detail":"the file src/my file.rs has a character GSD's file list cannot carry"})"},
      {"no file left to review",
       {"code-review", "3", {}},
       [&](StageSeats& s, FakeRouter&) {
         s.code_review_lanes = {"cursor"};
         summary("    - src/gone.rs\n");
       },
       R"(stop {"kind":"reviewScope","phase":"3","detail":"the phase's SUMMARY files name no file that still exists"})"},
      {"empty seat",
       {"code-review", "3", {}},
       [&](StageSeats& s, FakeRouter&) { set(s, StageSeat::CodeReview, std::nullopt); },
       R"(stop {"kind":"seatsInvalid","detail":"seat 'code-review': this seat is empty, so Quillbark does not run its step"})"},
      {"verify on a program that cannot ask",
       {"verify-work", "3", {}},
       [&](StageSeats& s, FakeRouter&) { set(s, StageSeat::Verify, "cursor"); },
       R"(stop {"kind":"seatsInvalid","detail":"seat 'verify': this stage needs a CLI that can ask questions"})"},
      {"a verb without a seat",
       {"debug", "3", {}},
       [](StageSeats&, FakeRouter&) {},
       R"(stop {"kind":"noSeat","verb":"debug"})"},
      {"the colon form",
       {"execute-phase", "3", {}},
       [](StageSeats&, FakeRouter& r) { r.slash = "/gsd:execute-phase 3"; },
       "execute-phase 3 @execute"},
      {"a word before the command",
       {"execute-phase", "3", {}},
       [](StageSeats&, FakeRouter& r) { r.slash = "run /gsd-execute-phase 3"; },
       R"(stop {"kind":"unsendable"})"},
  };
  for (const Case& c : cases) {
    // Without this, a SUMMARY written by an earlier row would still be found by a later one and
    // change its file list.
    fs::remove_all(phase);
    fs::create_directories(phase);
    FakeRouter router;
    // The folder is given relative to the project, and the padded "03" matches the start of the
    // name 03-01-SUMMARY.md that summary() writes.
    router.info.phase_dir = ".planning/phases/03-core";
    router.info.padded_phase = "03";
    StageSeats seats = default_seats();
    c.arrange(seats, router);
    std::vector<std::string> traces;
    ChainStepServices services;
    // Only the subtype and the rule are kept. at() throws when an entry has no "rule", so a trace
    // without one fails the test.
    services.trace = [&](std::string_view subtype, boost::json::object d) {
      traces.push_back(std::string(subtype) + ":" + std::string(d.at("rule").as_string()));
    };
    ChainStepRequest request;
    request.project_id = "p1";
    request.project_folder = project;
    const ManagerAnswer manager;
    EXPECT_EQ(described(compose_next_step(services, router, "claude", request, seats, c.candidate,
                                          manager, {}, std::nullopt)),
              c.want)
        << c.name;
    // The order shows the path taken: the discuss step is first remapped to planning, then the
    // plan gets its skip flags. One skip_flag entry covers both --skip-research and --skip-ui.
    if (c.name == "discuss without its seat") {
      EXPECT_EQ(traces, (std::vector<std::string>{"gsd_seat_skip:discuss_remap",
                                                  "gsd_seat_skip:skip_flag"}));
    }
  }
}

// The started step and the candidate are both execute-phase 3, so running it again would repeat
// the same work. The result is a stop that names the command, and it is reached with a project
// folder that need not exist.
TEST(ComposeNextStep, TheSameStepAfterItsTurnDidNotMove) {
  FakeRouter router;
  ChainStepRequest request;
  request.project_folder = "/nowhere";
  request.started = StepStarted{GsdCommand{"execute-phase", "3", {}}, true};
  EXPECT_EQ(described(compose_next_step({}, router, "claude", request, default_seats(),
                                        GsdCommand{"execute-phase", "3", {}}, ManagerAnswer{}, {},
                                        std::nullopt)),
            R"(stop {"kind":"didNotMove","command":"execute-phase 3","detail":null})");
}

}  // namespace
}  // namespace qb::gsd
