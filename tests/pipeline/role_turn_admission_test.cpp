/*
 * Exercises the admission of a role turn, from the request to the session start, on a real
 * migrated database with a project folder and stub agent programs in a temporary directory. The
 * session start is replaced by a callback that records the agent and options it receives, and
 * usually registers a live session, so tests can read the prompt, model, card and resume id that
 * admission chose. Refusals are checked by their exact text and by what must stay untouched, such
 * as the starts and the writer reservation. An admitted coder keeps the working tree reserved, so
 * tests that admit several in a row release that reservation in between.
 */
#include "pipeline/role_turn_admission.h"
#include "support/pool_sql.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/live_cli_sessions.h"
#include "agents/models/turn_model.h"
#include "board/design_gate.h"
#include "core/engine/engine_gate.h"
#include "db/migrate.h"
#include "db/pool_registry.h"
#include "pipeline/design_blocks.h"
#include "design/design_hold.h"
#include "pipeline/dispatched_turns.h"
#include "projects/seat_admission.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/env/env.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::pipeline {
namespace {

// The search resumes one character after each hit, so overlapping matches would be counted
// separately.
std::size_t count_in(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Everything written to a fake session's standard input so far.
std::string drain_fd(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The zero timeout makes this a check and not a wait: an empty pipe ends the loop at once,
    // where a plain read would block while the writer is open.
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Project p1 has lead, coder and reviewer on its team, and an active phase with card C-1 in
// progress for the coder. Tests change single columns of that row to set up their case.
class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    // Tests put the decisions file and the design folder in here; the row below stores the root as
    // the project's path.
    std::filesystem::create_directories(root_ / ".quillbark");
    exec(
        "INSERT INTO projects (id, name, path, role_order_json, role_config_json, "
        "course_phases_json) VALUES ('p1', 'One', '" +
        root_.string() +
        "', '[\"lead\",\"coder\",\"reviewer\"]', '{\"reviewer\":{\"agent\":\"claude\"}}', "
        "'[{\"id\":\"ph1\",\"state\":\"active\",\"cards\":[{\"id\":\"C-1\",\"title\":\"Build\","
        "\"role\":\"coder\",\"status\":\"doing\"}]}]')");
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(state_->put(registry_));
    ASSERT_TRUE(state_->put(gate_));
    ASSERT_TRUE(state_->put(agents_));
    // The coordinator in services_ needs its pool as well, which the last assertion here sets,
    // since recording a turn writes a snapshot row.
    register_pipeline_services(*state_, services_);
    ASSERT_TRUE(services_.coordinator->snapshot_pool.set(pool_));
    // The programs the seats name, found on the PATH as a real install is.
    std::filesystem::create_directories(bin_);
    for (const char* name : {"claude", "codex", "gemini"}) install_program(name);
  }
  // The execute permission matters: a file without it is not found as a program on the PATH.
  void install_program(const std::string& name) {
    std::ofstream(bin_ / name) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(bin_ / name, std::filesystem::perms::owner_all);
  }
  void exec(const std::string& sql) { test::pool_exec(pool_, sql); }
  std::string text(const std::string& sql) { return test::pool_text(pool_, sql); }
  // Builds the plainest request for p1: a role and a prompt, with no card, pictures or directory
  // override.
  RoleTurnRequest request(RoleId role, std::string prompt = "Do the work.") {
    RoleTurnRequest r;
    r.prompt = std::move(prompt);
    r.role = std::move(role);
    r.app = state_;
    r.agents = agents_;
    r.project_id = "p1";
    return r;
  }
  // A session start that registers a live session whose input the test reads.
  SessionStarter starter() {
    // The returned callback stands in for the real start and keeps a pointer to the fixture, so it
    // must not outlive the test.
    return [this](agents::SessionStartEnv, std::string agent,
                  agents::SessionOpts opts) -> rt::Task<Result<agents::SessionHandlePayload>> {
      // Ids count up from sess-1. The counter is shared with the test that uses its own starter,
      // so numbers run on across both.
      const std::string id = "sess-" + std::to_string(++started_);
      starts_.push_back({agent, opts});
      // A real pipe takes the place of the program's standard input: the session gets the write
      // end, and the test keeps the read end as a plain descriptor it can poll.
      boost::asio::readable_pipe reader(runtime_.io());
      boost::asio::writable_pipe writer(runtime_.io());
      boost::asio::connect_pipe(reader, writer);
      auto entry = std::make_shared<agents::LiveSession>();
      entry->agent_id = agent;
      entry->project_id = "p1";
      entry->input->pipe = std::make_shared<boost::asio::writable_pipe>(std::move(writer));
      agents_->sessions->insert(id, entry);
      taps_[id] = reader.release();
      // Tries the reviewer's seat lock from inside the start. Failure to get it means the
      // admission is holding it, so true is stored. It says nothing about other roles, whatever
      // turn is being started.
      seat_lock_held_.push_back(!agents::turn_start_lock("p1", RoleId::reviewer())->try_lock());
      co_return agents::SessionHandlePayload{id, agent};
    };
  }
  // Runs the whole admission to its end on the calling thread, so all its effects can be checked
  // on return.
  Result<std::string> admit(RoleTurnRequest r) {
    return rt::block_on(start_role_turn_with(std::move(r), starter()));
  }
  // If the turn is admitted after all, the session id is returned, and the caller's comparison
  // then shows it beside the expected sentence.
  std::string error_of(RoleTurnRequest r) {
    auto got = admit(std::move(r));
    EXPECT_FALSE(got);
    return got ? *got : got.error().message();
  }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  std::filesystem::path root_ = dir_ / "game";
  std::filesystem::path bin_ = dir_ / "bin";
  // The stub folder comes first, so its claude, codex and gemini are found ahead of real ones. The
  // rest of the PATH is kept for ordinary tools.
  env::ScopedOverride path_env_{"PATH", bin_.string() + ":" + env::get("PATH").value_or("/usr/bin:/bin")};
  // Overrides the variable for the length of the test, so a value in the surrounding environment
  // does not carry over.
  env::ScopedOverride fake_agent_{"QUILLBARK_FAKE_AGENT", std::nullopt};
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  PipelineServices services_ = make_pipeline_services();
  int started_ = 0;
  // Agent and options of each start, in order; an empty list is how the tests show that a refusal
  // came before the start.
  std::vector<std::pair<std::string, agents::SessionOpts>> starts_;
  // Read ends of the fake standard inputs, by session id.
  std::map<std::string, int> taps_;
  std::vector<bool> seat_lock_held_;
};

TEST_F(AdmissionTest, WithTheEngineOffNothingElseIsReadOrWritten) {
  gate_->engine_enabled = false;
  // An incident that would be refused on its own is raised too. Getting the engine error instead
  // shows that the engine check comes first.
  services_.renderer->raise("hidden", "t");
  auto got = admit(request(RoleId::coder()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ErrorCode::EngineOff);
  EXPECT_EQ(got.error().message(), "the orchestration engine is off (shell mode)");
  // These checks cover the places where an admission leaves traces: the live entry, the ledger,
  // the writer reservations and the session starts.
  EXPECT_FALSE(services_.live->holds("p1"));
  EXPECT_EQ(text("SELECT count(*) FROM planning_ledger"), "0");
  EXPECT_EQ(services_.writers->count("p1"), 0u);
  EXPECT_TRUE(starts_.empty());
}

TEST_F(AdmissionTest, TheBlindUiGateRefusesAPauseAndAnUnreadableState) {
  services_.renderer->raise("hidden", "t");
  EXPECT_EQ(error_of(request(RoleId::coder())), "quillbark:blind-ui-gate:renderer-unreachable");
  // Ends the incident so that the next refusal can come only from the stored row.
  services_.renderer->end();
  // Version 2 is one the reader does not accept. A state that cannot be read is refused rather
  // than taken as "no pause".
  exec(
      "INSERT INTO pipeline_snapshot (project_id, snapshot_json, snapshot_version) VALUES "
      "('p1', '{}', 2)");
  test::LogCapture logs;
  EXPECT_EQ(error_of(request(RoleId::coder())), "quillbark:blind-ui-gate:pause-state-unreadable");
  EXPECT_EQ(count_in(logs.text(),
                     "blind-ui gate: REFUSING to admit a new role turn because the "
                     "durable pause state could not be READ"),
            1u);
  EXPECT_TRUE(starts_.empty());
}

// Follows the hold on a working tree through both of its stages: a reservation from admission
// until the turn is recorded, then the recorded running turn itself.
TEST_F(AdmissionTest, ASecondWriterOnOneTreeIsRefusedUntilTheFirstIsRecordedAndBeyond) {
  auto first = admit(request(RoleId::coder()));
  ASSERT_TRUE(first) << first.error().message();
  // Not yet recorded as running: its reservation holds the tree.
  EXPECT_FALSE(services_.live->copy_of("p1")->turns.size());
  // The sentence names the session that holds the tree, so the later refusals also prove that the
  // holder is still the first one.
  const std::string refusal =
      "quillbark:writer-tree-gate:a writer is already using this working tree (held by session " +
      *first + ")";
  EXPECT_EQ(error_of(request(RoleId::coder())), refusal);
  // The reviewer is admitted while the coder holds the tree, so it is not treated as a second
  // writer.
  auto reviewer = admit(request(RoleId::reviewer()));
  EXPECT_TRUE(reviewer) << reviewer.error().message();
  // An isolated lane worktree is another tree.
  RoleTurnRequest lane = request(RoleId::coder());
  lane.working_directory_override = (dir_ / "lane-1").string();
  EXPECT_TRUE(admit(lane));
  // A folder inside the project root is not isolated.
  RoleTurnRequest inside = request(RoleId::coder());
  // Here the tree is decided by location: root/sub lies under the project root, so it conflicts
  // with the holder, unlike the lane folder beside the root.
  inside.working_directory_override = (root_ / "sub").string();
  EXPECT_EQ(error_of(inside), refusal);

  // Recording hands the hold over from the reservation to the live turn. Without that overlap a
  // second writer could slip in between.
  ASSERT_TRUE(rt::block_on(record_dispatched_turn(
      services_, DispatchRecord{"p1", RoleId::coder(), *first, std::string("C-1"), 0})));
  // Two reservations existed, the first coder's and the lane's; recording used up the first.
  EXPECT_EQ(services_.writers->count("p1"), 1u);  // the lane's
  EXPECT_EQ(error_of(request(RoleId::coder())), refusal);
}

// A reservation that outlived a failed admission would lock all later writers out of the tree, so
// each way of failing must give it back.
TEST_F(AdmissionTest, AWriterReservationEndsWhenTheTurnIsRefusedOrItsSessionIsGone) {
  // The record of the admitted turn is refused at the turn cap: the turn never
  // runs in the pipeline, so its reservation must not hold the tree forever.
  auto first = admit(request(RoleId::coder()));
  ASSERT_TRUE(first) << first.error().message();
  // Sets the count to the cap itself: 50 of 50 already refuses the next record.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) { e.total_turns = 50; });
  auto capped = rt::block_on(record_dispatched_turn(
      services_, DispatchRecord{"p1", RoleId::coder(), *first, std::string("C-1"), 1}));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "TotalTurnsExceeded { current: 50, cap: 50 }");
  EXPECT_EQ(services_.writers->count("p1"), 0u);
  // A failed snapshot write refuses the record the same way.
  auto second = admit(request(RoleId::coder()));
  ASSERT_TRUE(second) << second.error().message();
  // Makes the snapshot INSERT fail inside SQLite, so recording fails for a reason unrelated to the
  // turn.
  exec(
      "CREATE TRIGGER frozen BEFORE INSERT ON pipeline_snapshot BEGIN "
      "SELECT RAISE(ABORT, 'frozen'); END");
  ASSERT_FALSE(rt::block_on(record_dispatched_turn(
      services_, DispatchRecord{"p1", RoleId::coder(), *second, std::nullopt, 0})));
  EXPECT_EQ(services_.writers->count("p1"), 0u);
  exec("DROP TRIGGER frozen");

  // A Claude session that is gone before its first prompt ends the admission.
  SessionStarter vanished =
      [this](agents::SessionStartEnv, std::string agent,
             agents::SessionOpts) -> rt::Task<Result<agents::SessionHandlePayload>> {
    // Returns a handle without registering a live session, which looks like a program that ended
    // straight after its start.
    co_return agents::SessionHandlePayload{"gone-" + std::to_string(++started_), agent};
  };
  auto gone = rt::block_on(start_role_turn_with(request(RoleId::coder()), vanished));
  ASSERT_FALSE(gone);
  // The number is 3 because the two earlier starts took sess-1 and sess-2 from the same counter.
  EXPECT_EQ(gone.error().message(), "session gone-3 not found for initial role-turn prompt");
  EXPECT_EQ(services_.writers->count("p1"), 0u);
  // The practical proof: another coder gets the tree after three failures.
  EXPECT_TRUE(admit(request(RoleId::coder())));
}

// The lock is looked at twice: taken while the start callback runs, and free once the admission
// has returned.
TEST_F(AdmissionTest, AnAdmissionHoldsTheSeatSoAReseatIsRefused) {
  ASSERT_TRUE(admit(request(RoleId::reviewer())));
  ASSERT_EQ(seat_lock_held_, std::vector<bool>{true});
  EXPECT_TRUE(agents::turn_start_lock("p1", RoleId::reviewer())->try_lock());
}

TEST_F(AdmissionTest, SeatRefusalsSayWhyWithTheirExactSentences) {
  // tester is not in the role order, so the refusal comes before any choice of agent.
  EXPECT_EQ(error_of(request(RoleId::tester())),
            "No seat for this role: tester is not on this project's team, so there is no agent to "
            "run it. Add a tester seat in Settings, or re-plan so the work is assigned to a role "
            "you have staffed.");
  // The agent is turned down for a read-only role, and the sentence names the seat that has to
  // change.
  exec(R"(UPDATE projects SET role_config_json = '{"reviewer":{"agent":"copilot"}}')");
  EXPECT_EQ(error_of(request(RoleId::reviewer())),
            "A read-only role cannot run on GitHub Copilot yet, because Copilot does not let "
            "Quillbark stop it from editing your files. Seat the Reviewer on Claude, Codex or "
            "Muse Code or keep Copilot for the Coder.");
  // An empty role order admits any role.
  exec("UPDATE projects SET role_order_json = '[]'");
  // The tester refused above is now admitted, so an empty list means no restriction, not an empty
  // team.
  EXPECT_TRUE(admit(request(RoleId::tester())));
}

TEST_F(AdmissionTest, ASeatWhoseProgramIsMissingIsRefusedWithItsSentence) {
  // Takes the claude stub away, so seats that run through that program have nothing to start.
  std::filesystem::remove(bin_ / "claude");
  // Each case gives the coder's seat as JSON and the sentence expected, or no sentence when the
  // seat should start without claude.
  struct Case {
    std::string seat;
    std::string refusal;  // empty: admitted
  } cases[] = {
      {R"({"agent":"droid"})", "Coder (droid) could not start: agent not installed or authed"},
      {R"({"agent":"/bin/sh"})", "Coder (/bin/sh) could not start: agent not installed or authed"},
      {R"({"agent":"openai-compat","providerId":"deepseek"})",
       "Coder (deepseek) could not start: install the claude CLI on your PATH. DeepSeek runs "
       "through it."},
      {R"({"agent":"anthropic-compat","providerId":"acme"})",
       "Coder (acme) could not start: install the claude CLI on your PATH. acme runs through it."},
      {R"({"agent":"openai-compat","providerId":"openrouter"})", ""},
      {R"({"agent":"codex"})", ""},
  };
  // In the refusals the first name is the provider id as stored. The second is a display name
  // where one is known, so deepseek turns into DeepSeek, while acme is repeated as it is.
  for (const auto& c : cases) {
    exec("UPDATE projects SET role_config_json = '{\"coder\":" + c.seat + "}'");
    auto got = admit(request(RoleId::coder()));
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << c.seat << ": " << got.error().message();
      // Gives the tree back; otherwise the codex case would meet the writer refusal left by the
      // openrouter one.
      services_.writers->release_session("p1", *got);
    } else {
      ASSERT_FALSE(got) << c.seat;
      EXPECT_EQ(got.error().message(), c.refusal);
    }
  }
  // Two of the six seats start, openrouter and codex; the four refusals made no start.
  EXPECT_EQ(starts_.size(), 2u);
}

TEST_F(AdmissionTest, TheRunStartedRowNamesTheRootsHeadAndTheSessionGetsTheSeatsPlugins) {
  // Turns the project root into a repository with one commit, so there is a head to record.
  test::GitRepo repo(root_);
  repo.write("README.md", "a game");
  const std::string head = repo.commit_all("first");
  // The plugin list holds a number between two names. Only text entries reach the session, giving
  // p-a and p-b.
  exec(R"(UPDATE projects SET role_config_json = '{"coder":{"agent":"claude","plugins":["p-a",7,"p-b"]},"reviewer":{"agent":"claude","plugins":[]}}')");
  ASSERT_TRUE(admit(request(RoleId::coder())));
  ASSERT_TRUE(admit(request(RoleId::reviewer())));
  // Two turns were admitted but they share one run, so the single ledger row is the one read here.
  EXPECT_EQ(text("SELECT json_extract(payload_json, '$.identity_head') FROM planning_ledger"),
            head);
  EXPECT_EQ(starts_[0].second.args.role_plugin_ids, (std::vector<std::string>{"p-a", "p-b"}));
  // An empty list leaves the option unset, which is kept apart from a list with no entries.
  EXPECT_FALSE(starts_[1].second.args.role_plugin_ids);
}

// Two turns of one run: they share the run id and the single ledger row, while each start carries
// its own seat key.
TEST_F(AdmissionTest, OneRunStartedRowPerRunAndTheFirstPromptOnClaudesInput) {
  RoleTurnRequest coder = request(RoleId::coder(), "Build C-1.");
  coder.bound_card_id = "C-1";
  coder.images = {{"image/png", "AAAA"}, {"image/png", "BBBB"}};
  auto first = admit(coder);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(admit(request(RoleId::reviewer())));
  EXPECT_EQ(text("SELECT count(*) FROM planning_ledger WHERE event_type = 'run_started'"), "1");
  // The run id is made during admission, so it is read back from the live entry and used in the
  // comparisons that follow.
  const std::string run_id = *services_.live->copy_of("p1")->active_run_id;
  // The root is no repository in this test, so identity_head is null. The comparison is with the
  // whole text, so the order of the members counts.
  EXPECT_EQ(text("SELECT payload_json FROM planning_ledger"),
            R"({"role":"coder","identity_head":null,"run_id":")" + run_id + R"("})");

  // The session start writes Claude's initialize and one [text, image, image] line.
  const auto& opts = starts_[0].second;
  // Each turn carries its seat and the run it belongs to.
  EXPECT_EQ(opts.seat_key, "coder");
  EXPECT_EQ(opts.run_id, run_id);
  EXPECT_EQ(starts_[1].second.seat_key, "reviewer");
  EXPECT_EQ(starts_[1].second.run_id, run_id);
  // Pictures for Claude travel in the start options, in the order of the request.
  EXPECT_EQ(opts.first_prompt_images, (std::vector<std::pair<std::string, std::string>>{
                                          {"image/png", "AAAA"}, {"image/png", "BBBB"}}));
  const std::string body = opts.args.initial_prompt.value_or("");
  // The cold brief of the fresh turn, then its task block.
  EXPECT_TRUE(body.starts_with("Build C-1.\nACTIVE CARD: Build\n")) << body;
  EXPECT_NE(body.find("Follow them.\nTOUCHED FILES: run git status and git diff to see recent "
                      "changes in this repo.\nYour tasks in the active phase:\n- C-1: Build\n"),
            std::string::npos)
      << body;
  // Admission itself writes nothing to the session's input; the prompt went along in the start
  // options.
  EXPECT_EQ(drain_fd(taps_[*first]), "");
  EXPECT_EQ(starts_[0].second.args.initial_prompt, body);
  EXPECT_EQ(starts_[0].second.args.bound_card_id, "C-1");
}

// Two values come out of one card: the identity prefers the stable key, while the marker id is the
// plain card id.
TEST_F(AdmissionTest, TheCardKeyIsTheBoundCardsStableKeyOrTheRolesLiveCard) {
  // C-1 has a stable key and C-2 has none, so both forms of identity appear.
  exec(R"(UPDATE projects SET course_phases_json = '[{"id":"ph1","state":"active","cards":[)"
       R"({"id":"C-1","stableKey":"k-1","role":"coder","status":"doing"},)"
       R"({"id":"C-2","role":"reviewer","status":"doing"}]}]')");
  // The bound card wins over the role: this reviewer turn is tied to the coder's card C-1 and gets
  // k-1.
  RoleTurnRequest bound = request(RoleId::reviewer());
  bound.bound_card_id = "C-1";
  ASSERT_TRUE(admit(bound));
  RoleTurnRequest missing = request(RoleId::reviewer());
  // C-9 is not on the board, so there is no key to look up and the id is used as given.
  missing.bound_card_id = "C-9";
  ASSERT_TRUE(admit(missing));
  // With no card named, the reviewer's own card in progress is found, C-2, which falls back to its
  // id.
  ASSERT_TRUE(admit(request(RoleId::reviewer())));
  EXPECT_EQ(starts_[0].second.args.active_card_identity, "k-1");
  EXPECT_EQ(starts_[1].second.args.active_card_identity, "C-9");
  EXPECT_EQ(starts_[2].second.args.active_card_identity, "C-2");
  EXPECT_EQ(starts_[0].second.args.active_card_id_for_marker, "C-1");
  EXPECT_EQ(starts_[1].second.args.active_card_id_for_marker, "C-9");
  EXPECT_EQ(starts_[2].second.args.active_card_id_for_marker, "C-2");
}

// Model tier and provider hint are stored on the board card, so they must still be found when the
// card's identity is its stable key and not its id.
TEST_F(AdmissionTest, AStableKeyedCardsModelTierAndAlloyHintAreReadFromItsBoardCard) {
  exec(R"(UPDATE projects SET course_phases_json = '[{"id":"ph1","state":"active","cards":[)"
       R"({"id":"C-1","stableKey":"k-1","role":"coder","status":"doing","modelTier":"top"},)"
       R"({"id":"C-2","stableKey":"k-2","role":"coder","status":"todo","providerHint":"codex"}]}]')");
  // Maps the tier "top" for claude to a model name that can be recognised in the start options.
  exec(
      "INSERT INTO project_state (project_id, model_strategy, model_tier_prefs_json) VALUES "
      "('p1', 'smart-alloy', '{\"claude\":{\"top\":\"claude-top-9\"}}')");
  // Admits a coder on the given card, gives the tree back and returns a copy of the latest start,
  // so later starts cannot disturb it.
  auto start_on = [&](std::optional<std::string> card) {
    RoleTurnRequest r = request(RoleId::coder());
    r.bound_card_id = std::move(card);
    auto got = admit(r);
    EXPECT_TRUE(got) << got.error().message();
    if (got) services_.writers->release_session("p1", *got);
    return starts_.back();
  };
  // Unbound, the Coder's live card is C-1 by its key; bound, C-2 is named by its id.
  auto unbound = start_on(std::nullopt);
  EXPECT_EQ(unbound.second.args.active_card_identity, "k-1");
  EXPECT_EQ(unbound.first, "claude");
  // C-1 carries the tier top, and the preferences turn claude plus top into claude-top-9.
  EXPECT_EQ(unbound.second.args.model, "claude-top-9");
  auto hinted = start_on("C-2");
  EXPECT_EQ(hinted.second.args.active_card_identity, "k-2");
  // The hint on C-2 moves the turn to codex, although the coder started on claude a moment ago
  // with the same settings.
  EXPECT_EQ(hinted.first, "codex");
}

TEST_F(AdmissionTest, ASeatsPinnedModelIsUsedOnlyWhenItSuitsTheAgent) {
  exec(
      R"(UPDATE projects SET role_config_json = '{"coder":{"agent":"claude","model":"claude-x-1"},)"
      R"("reviewer":{"agent":"claude","model":"gemini-2"}}')");
  ASSERT_TRUE(admit(request(RoleId::coder())));
  ASSERT_TRUE(admit(request(RoleId::reviewer())));
  EXPECT_EQ(starts_[0].second.args.model, "claude-x-1");
  // A gemini model pinned on a claude seat is left out, and the turn still starts without a model.
  EXPECT_FALSE(starts_[1].second.args.model);
}

TEST_F(AdmissionTest, TheChosenModelIsRefusedWhenStaleAndDroppedWhenLatched) {
  // A Codex cache fetched yesterday that no longer lists the seat's pin.
  env::ScopedOverride codex_home("CODEX_HOME", dir_.path().string());
  // Worked out from the clock, so the cache is a day old whenever the test runs; a fixed date
  // would grow staler with time.
  const std::chrono::year_month_day yesterday{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) -
      std::chrono::days(1)};
  std::ofstream(dir_ / "models_cache.json")
      << R"({"fetched_at":")"
      << fmt::format("{:04}-{:02}-{:02}T00:00:00Z", static_cast<int>(yesterday.year()),
                     static_cast<unsigned>(yesterday.month()),
                     static_cast<unsigned>(yesterday.day()))
      << R"(","etag":"e","client_version":"1","models":[{"slug":"gpt-5.5","visibility":"list"}]})";
  exec(R"(UPDATE projects SET role_config_json = '{"coder":{"agent":"codex","model":"gpt-old"}}')");
  test::LogCapture logs;
  // The cache lists gpt-5.5 alone, so the pin gpt-old is refused. The checks that follow show that
  // this happened without a start and without leaving a reservation.
  EXPECT_EQ(error_of(request(RoleId::coder())),
            "The model \"gpt-old\" pinned for agent \"codex\" (seat \"coder\") is no longer "
            "reported by the installed CLI's own catalog. Pick a current model for this seat.");
  EXPECT_TRUE(starts_.empty());
  EXPECT_EQ(services_.writers->count("p1"), 0u);

  // A listed model runs, unless an earlier turn saw the program refuse it.
  exec(R"(UPDATE projects SET role_config_json = '{"coder":{"agent":"codex","model":"gpt-5.5"}}')");
  // The latch is for a pair of agent and model. This model is in the catalogue, so its absence
  // from the start can only come from the latch.
  agents::latch_rejected_model(*agents_, "codex", "gpt-5.5");
  ASSERT_TRUE(admit(request(RoleId::coder())));
  EXPECT_EQ(starts_.back().first, "codex");
  // The turn is admitted all the same; dropping the model does not refuse it.
  EXPECT_FALSE(starts_.back().second.args.model);
  EXPECT_EQ(count_in(logs.text(), "rejected-model latch: dropping latched model from dispatch"),
            1u);

  // The preferred model stands in when nothing else chose one; the phase's tier is stored.
  exec(
      "UPDATE projects SET preferred_model = 'claude-pref-1', course_phases_json = "
      "'[{\"id\":\"ph1\",\"state\":\"active\",\"qualityTier\":\"draft\",\"cards\":[]}]'");
  ASSERT_TRUE(admit(request(RoleId::reviewer())));
  // The reviewer's seat has no pin in the configuration now stored, so the project's preferred
  // model is used.
  EXPECT_EQ(starts_.back().second.args.model, "claude-pref-1");
  // Admission also keeps the active phase's quality tier in the agent state, where later readers
  // can find it.
  EXPECT_EQ(agents::effective_quality_tier(*agents_, "p1"), "draft");
}

TEST_F(AdmissionTest, AStoredCliSessionResumesOnlyTheCardItWasRecordedWith) {
  // Gives the cold brief a line that can be recognised, so its absence from a resumed turn can be
  // checked.
  std::ofstream(root_ / ".quillbark" / "decisions.md") << "D-1 keep it small\n";
  // Keys join agent and seat with "::". Two values pair a session id with the card it worked on;
  // the third is a bare id with no card to check against.
  exec(
      "INSERT INTO conversations (id, project_id, agent_id, cli_session_ids) VALUES ('cv1', "
      "'p1', 'claude', '{\"codex::coder\":{\"sid\":\"sid-c1\",\"card\":\"C-1\"},"
      "\"claude::reviewer\":{\"sid\":\"sid-r1\",\"card\":\"C-1\"},"
      "\"claude::coder\":\"sid-legacy\"}')");
  // Returns the resume id that reached the start, or nothing for a fresh turn, and releases the
  // reservation so that coder turns can follow each other.
  auto resume_of = [&](RoleId role, std::optional<std::string> card) {
    RoleTurnRequest r = request(std::move(role));
    r.bound_card_id = std::move(card);
    auto got = admit(r);
    EXPECT_TRUE(got) << got.error().message();
    if (got) services_.writers->release_session("p1", *got);
    return starts_.back().second.args.resume_from_cli_session_id;
  };
  test::LogCapture logs;
  // A bare legacy id is never resumed; a Claude pair after a restart starts fresh.
  EXPECT_EQ(resume_of(RoleId::coder(), "C-1"), std::nullopt);
  // The card matches, and still the stored pair is not used: on Claude a durable pair alone starts
  // fresh.
  EXPECT_EQ(resume_of(RoleId::reviewer(), "C-1"), std::nullopt);
  // A Codex pair resumes its own card only, and the resumed turn gets no cold brief.
  exec(R"(UPDATE projects SET role_config_json = '{"coder":{"agent":"codex"}}')");
  // The mismatching card is tried before the matching one, because a hit also makes the session
  // live and so changes the starting state.
  EXPECT_EQ(resume_of(RoleId::coder(), "C-2"), std::nullopt);
  EXPECT_EQ(resume_of(RoleId::coder(), "C-1"), "sid-c1");
  const std::string body = *starts_.back().second.args.initial_prompt;
  // A resumed session gets no cold brief again, but it does get its task block, which the next
  // line looks for.
  EXPECT_EQ(body.find("D-1 keep it small"), std::string::npos);
  EXPECT_NE(body.find("- C-1: Build"), std::string::npos);
  // The durable hit is now live; a live entry resumes even on Claude.
  EXPECT_EQ(agents::live_cli_session_for(*agents_, "p1", "coder", "C-1"), "sid-c1");
  agents::remember_live_cli_session(*agents_, "p1", "reviewer", "C-1", "sid-live");
  // Same seat, card and agent as the fresh start above. What differs is the live entry, and its id
  // is used rather than the stored sid-r1.
  EXPECT_EQ(resume_of(RoleId::reviewer(), "C-1"), "sid-live");
  const std::string lines = logs.text();
  // One line from the Claude reviewer with a matching durable pair. The bare id and the wrong card
  // are not counted as forced.
  EXPECT_EQ(count_in(lines, "durable-resume force-fresh"), 1u);
  // One decision is logged for each of the five resume_of calls.
  EXPECT_EQ(count_in(lines, "start_role_turn: card-scoped resume decision"), 5u);
}

TEST_F(AdmissionTest, AUiBearingPhaseGivesTheCoderTheSmokeBlockBeforeItsTasks) {
  exec(
      R"(UPDATE projects SET course_phases_json = '[{"id":"ph1","state":"active","uiBearing":true,)"
      R"("cards":[{"id":"C-1","title":"Build","role":"coder","status":"doing"}]}]')");
  ASSERT_TRUE(admit(request(RoleId::coder())));
  const std::string body = *starts_[0].second.args.initial_prompt;
  // The line break before the block and the task heading after it fix its position: the block
  // stands directly ahead of the tasks.
  EXPECT_NE(body.find("\n" + std::string(kBuilderSmokeBlock) + "\nYour tasks in the active phase:"),
            std::string::npos)
      << body;
}

TEST_F(AdmissionTest, AGeminiTurnNamesItsStoredPicturesInTheBodyAndTheSessionKeepsThem) {
  // Keeps the stored pictures inside the temporary directory, away from the user's data.
  env::ScopedOverride data("QUILLBARK_LOCAL_DATA_OVERRIDE", (dir_ / "data").string());
  exec(R"(UPDATE projects SET role_config_json = '{"coder":{"agent":"gemini"}}')");
  RoleTurnRequest coder = request(RoleId::coder(), "Look.");
  coder.images = {{"image/png", "iVBORw0KGgoAAAANSUhEUg=="}};
  auto got = admit(coder);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(starts_[0].first, "gemini");
  // Gemini gets its pictures as files named in the prompt, so none are passed in the start
  // options.
  EXPECT_TRUE(starts_[0].second.first_prompt_images.empty());
  auto entry = agents_->sessions->find(*got);
  ASSERT_TRUE(entry);
  // The live session lists the stored file, so the file can be traced from the session that uses
  // it.
  ASSERT_EQ(entry->info->image_files.size(), 1u);
  const std::string file = entry->info->image_files[0];
  EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
  // The file is named at the very end, as " @" and its path, after the last sentence of the task
  // block.
  EXPECT_TRUE(starts_[0].second.args.initial_prompt->ends_with("blocks the whole run. @" + file))
      << *starts_[0].second.args.initial_prompt;

  // Bytes that are not the picture they claim: the turn runs on its text alone.
  test::LogCapture logs;
  // A reviewer turn can be admitted here although the first coder still holds the tree.
  RoleTurnRequest lying = request(RoleId::reviewer(), "Look again.");
  exec(R"(UPDATE projects SET role_config_json = '{"reviewer":{"agent":"gemini"}}')");
  // The same data under another type: the claim and the content disagree, so no file is attached.
  lying.images = {{"image/jpeg", "iVBORw0KGgoAAAANSUhEUg=="}};
  ASSERT_TRUE(admit(lying));
  // The body is the bare prompt without any "@" mention, and the turn still runs.
  EXPECT_EQ(starts_[1].second.args.initial_prompt, "Look again.");
  EXPECT_EQ(
      count_in(logs.text(), "gemini designer image attach failed; degrading to text-only review"),
      1u);
}

// The picture is stored before the start is tried, so a refused start has to take it away again.
TEST_F(AdmissionTest, AGeminiTurnWhoseStartIsRefusedLeavesNoStoredPicture) {
  env::ScopedOverride data("QUILLBARK_LOCAL_DATA_OVERRIDE", (dir_ / "data").string());
  exec(R"(UPDATE projects SET role_config_json = '{"coder":{"agent":"gemini"}}')");
  RoleTurnRequest coder = request(RoleId::coder(), "Look.");
  coder.images = {{"image/png", "iVBORw0KGgoAAAANSUhEUg=="}};
  std::vector<std::string> named;
  SessionStarter refuse = [&](agents::SessionStartEnv, std::string,
                              agents::SessionOpts opts) -> rt::Task<Result<agents::SessionHandlePayload>> {
    // The prompt is the one place where this test can learn the path of the stored file.
    named.push_back(opts.args.initial_prompt.value_or(""));
    co_return fail(ErrorKind::Unavailable, "gemini could not start");
  };
  auto got = rt::block_on(start_role_turn_with(coder, refuse));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "gemini could not start");
  ASSERT_EQ(named.size(), 1u);
  // Looks for the last " @" and skips its two characters to reach the path, so an earlier one in
  // the text does no harm.
  const auto at = named[0].rfind(" @");
  ASSERT_NE(at, std::string::npos) << named[0];
  const std::filesystem::path stored = named[0].substr(at + 2);
  // The path must lie in the data folder first; otherwise the check that it does not exist would
  // pass for any wrongly cut string.
  EXPECT_TRUE(stored.string().starts_with((dir_ / "data").string())) << stored;
  EXPECT_FALSE(std::filesystem::exists(stored)) << stored;
}

// Codex takes the prompt in its start and is given no pictures, so the request's image is left out
// while the turn goes ahead.
TEST_F(AdmissionTest, ACodexTurnGetsItsPromptInTheStartAndNoPictures) {
  exec(R"(UPDATE projects SET role_config_json = '{"coder":{"agent":"codex"}}')");
  RoleTurnRequest coder = request(RoleId::coder());
  coder.images = {{"image/png", "AAAA"}};
  auto got = admit(coder);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(starts_[0].first, "codex");
  EXPECT_TRUE(starts_[0].second.first_prompt_images.empty());
  EXPECT_TRUE(starts_[0].second.args.initial_prompt->starts_with("Do the work."));
  // Nothing is written to the session's input, so the prompt is not sent a second time.
  EXPECT_EQ(drain_fd(taps_[*got]), "");
}

TEST_F(AdmissionTest, ALinkedOrFifoDecisionsFileIsSkippedAndTheTurnAdmitted) {
  std::ofstream(dir_ / "secret") << "private key\n";
  const auto decisions = root_ / ".quillbark" / "decisions.md";
  // The link points outside the project root. Following it would put another file's text into the
  // prompt.
  std::filesystem::create_symlink(dir_ / "secret", decisions);
  test::LogCapture logs;
  auto linked = admit(request(RoleId::coder()));
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(starts_[0].second.args.initial_prompt->find("private key"), std::string::npos);

  std::filesystem::remove(decisions);
  // Opening a named pipe for reading blocks until a writer comes, and none does here. The
  // one-second limit below turns such a hang into a failure.
  ASSERT_EQ(::mkfifo(decisions.c_str(), 0600), 0);
  const auto began = std::chrono::steady_clock::now();
  auto fifo = admit(request(RoleId::reviewer()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  ASSERT_TRUE(fifo) << fifo.error().message();
  // One skip for the link and one for the pipe; both turns were admitted without the file.
  EXPECT_EQ(count_in(logs.text(), "cold_brief: skipped a project file"), 2u);

  // An ordinary file in the same place is read, which shows that the skips were about the kind of
  // file and not its location.
  std::filesystem::remove(decisions);
  std::ofstream(decisions) << "D-1 keep it small\n";
  exec(R"(UPDATE projects SET course_phases_json = '[{"id":"ph1","name":"Core","state":"active",)"
       R"("cards":[{"id":"R-1","title":"Review it","role":"reviewer","status":"doing"}]}]')");
  ASSERT_TRUE(admit(request(RoleId::reviewer())));
  const std::string body = *starts_[2].second.args.initial_prompt;
  EXPECT_NE(body.find("ACTIVE CARD: Review it\n"), std::string::npos) << body;
  EXPECT_NE(body.find("RECENT DECISIONS:\nD-1 keep it small\n"), std::string::npos) << body;
}

// The reasons of the design gate's proceed records, in the order written.
std::vector<std::string> proceed_reasons(const std::string& log) {
  // Collects one reason from each matching log line, in order. A line that has the event name but
  // no reason adds nothing.
  std::vector<std::string> reasons;
  std::string_view rest = log;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a line break; the rest is then emptied, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.find("design_gate_proceed") == std::string_view::npos) continue;
    // The record is JSON that may itself sit inside a quoted log string. The form with escaped
    // quotes is tried first, then the plain one.
    for (std::string_view marker : {"\\\"reason\\\":\\\"", "\"reason\":\""}) {
      const auto at = line.find(marker);
      if (at == std::string_view::npos) continue;
      const auto from = at + marker.size();
      // The value ends at the first backslash or quote, whichever form matched:
      // \"reason\":\"no-active-card\" gives no-active-card.
      reasons.emplace_back(line.substr(from, line.find_first_of("\\\"", from) - from));
      break;
    }
  }
  return reasons;
}

// Goes through the design gate case by case. A refused turn must leave its card parked with a
// source, while a turn let through must either lie outside the gate or log its reason. The cases
// share one database, so the order of some of them matters.
TEST_F(AdmissionTest, ACodersCardInAUiPhaseWaitsForTheDesignOrGoesOnWithItsReason) {
  const std::filesystem::path design = root_ / ".quillbark" / "design";
  auto write_design = [&](bool complete) {
    std::filesystem::create_directories(design / "screens" / "home");
    std::ofstream(design / "tokens.css") << ":root { --color-bg: #fff; }";
    // An incomplete design is the token file alone, next to an empty screen folder.
    if (!complete) return;
    std::ofstream(design / "layout.md") << "Two columns.";
    std::ofstream(design / "assumptions.md") << "Sample names.";
    std::ofstream(design / "screens" / "home" / "empty.html") << "<p>No games yet.</p>";
    // Dates the files ten seconds back, so that none of them looks freshly written when the gate
    // reads the folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(design))
      if (entry.is_regular_file())
        std::filesystem::last_write_time(
            entry.path(), std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10));
  };
  // The defaults describe a coder bound to a card in progress, in a UI phase with a complete
  // design and no decision, which is the state that gets refused. A case names just what differs,
  // and this relies on every member having a default.
  struct Case {
    std::string name{};
    RoleId role = RoleId::coder();
    bool ui = true;
    std::string kind = "web";
    std::string design = "complete";  // "absent", "incomplete"
    std::string phase_extra{};        // more members of the phase
    std::string permission = "careful";
    bool never_ask = false;
    bool designer_seat = false;
    bool in_flight = false;
    std::string run_record = "run-1";  // the in-flight run's record
    std::string card_status = "doing";
    bool bound = true;  // the turn names its card
    std::string card = "C-1";  // the card it names
    // The card then cannot be parked, and the expected result is that the turn goes on with
    // "card-not-held" instead of being refused.
    bool write_refused = false;  // the board refuses every write
    std::string_view refusal{};  // empty: admitted
    std::string source{};        // the card's blockedSource afterwards
    std::vector<std::string> reasons{};
  } cases[] = {
      {.name = "reviewer", .role = RoleId::reviewer()},
      {.name = "not ui", .ui = false},
      {.name = "unreal", .kind = "unreal"},
      {.name = "build decided",
       .phase_extra = R"("designDecision":{"choice":"build","at":"","phaseKey":"ph1"},)"},
      {.name = "board write refused", .write_refused = true, .reasons = {"card-not-held"}},
      {.name = "no decision",
       .refusal = design::kDesignDecisionGateText,
       .source = "design-decision"},
      {.name = "revise",
       .phase_extra = R"("designDecision":{"choice":"revise","at":"","phaseKey":"ph1"},)",
       .refusal = design::kDesignDecisionGateText,
       .source = "design-decision"},
      {.name = "decided for another key",
       .phase_extra = R"("designDecision":{"choice":"build","at":"","phaseKey":"old"},)",
       .refusal = design::kDesignDecisionGateText,
       .source = "design-decision"},
      {.name = "autonomous", .permission = "autonomous", .reasons = {"skipped-autonomous"}},
      {.name = "never ask", .never_ask = true, .reasons = {"skipped-never-ask"}},
      {.name = "done card", .card_status = "done", .reasons = {"card-not-held"}},
      {.name = "no card", .card_status = "done", .bound = false, .reasons = {"no-active-card"}},
      {.name = "card not on the board", .card = "C-9", .reasons = {"no-active-card"}},
      {.name = "incomplete", .design = "incomplete", .reasons = {"design-incomplete"}},
      {.name = "no designer", .design = "absent", .reasons = {"no-design-first"}},
      {.name = "attempted",
       .design = "absent",
       .phase_extra = R"("designFirst":{"runId":"r-0","attempt":1,"state":"finished"},)",
       .designer_seat = true,
       .reasons = {"design-first-already-attempted"}},
      {.name = "first design", .design = "absent", .designer_seat = true,
       .reasons = {"design-first-unavailable"}},
      {.name = "in flight",
       .design = "absent",
       .in_flight = true,
       .refusal = design::kDesignFirstGateText,
       .source = "design-first"},
      {.name = "in flight without its record",
       .design = "absent",
       .in_flight = true,
       .run_record = "",
       .reasons = {"no-in-flight-run"}},
  };
  // Three cases end at the decision gate and park C-1, yet the count after the loop is one: the
  // note is made once for the phase and not once for each parking.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(design);
    if (c.design != "absent") write_design(c.design == "complete");
    // The state row is replaced for each case, so a permission level does not carry over.
    exec("DELETE FROM project_state");
    exec("INSERT INTO project_state (project_id, permission_level) VALUES ('p1', '" +
         c.permission + "')");
    // The whole board is written again, which also removes the blocked source, the run mark and
    // the decision that an earlier case left on it.
    exec(std::string("UPDATE projects SET project_kind = '") + c.kind +
         "', handoff_rules_json = '{\"design_author_hop\":true}', design_decision_never_ask = " +
         (c.never_ask ? "1" : "0") + ", role_order_json = '" +
         (c.designer_seat ? R"(["lead","coder","reviewer","designer"])"
                          : R"(["lead","coder","reviewer"])") +
         "', course_phases_json = '[{\"id\":\"ph1\",\"name\":\"Core\",\"state\":\"active\"," +
         "\"uiBearing\":" + (c.ui ? "true" : "false") + "," + c.phase_extra +
         "\"cards\":[{\"id\":\"C-1\",\"title\":\"Build\",\"role\":\"coder\",\"status\":\"" +
         c.card_status +
         "\"},{\"id\":\"R-1\",\"title\":\"Review\",\"role\":\"reviewer\",\"status\":\"doing\"}]}]'");
    // The guard keeps the design run registered for as long as it exists. It goes at the end of
    // the pass, so the next case starts with no run in flight.
    std::optional<course::DesignRunGuard> run;
    if (c.in_flight) run.emplace(*course::register_design_run("p1", "a new design request", c.run_record));
    // Installed after the board has been set up, since that update would be refused as well.
    if (c.write_refused)
      exec("CREATE TRIGGER refuse_board BEFORE UPDATE OF course_phases_json ON projects "
           "BEGIN SELECT RAISE(ABORT, 'board is read-only'); END");
    test::LogCapture logs;
    RoleTurnRequest turn = request(c.role);
    // The bound card belongs to the coder; the reviewer case is left unbound.
    if (c.role == RoleId::coder() && c.bound) turn.bound_card_id = c.card;
    auto got = admit(turn);
    if (c.write_refused) {
      // The count of 0 that follows holds because this case stands before the first one that parks
      // a card. Moved further down, it would see that earlier note.
      exec("DROP TRIGGER refuse_board");
      // No note for a park that did not land.
      EXPECT_EQ(text("SELECT count(*) FROM activity_event"), "0");
    }
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // Frees the tree; otherwise the next coder case would be refused by the writer gate and not
      // by the design gate.
      services_.writers->release_session("p1", *got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.refusal);
    }
    // Checked for admitted turns too, where the source has to be empty: letting a turn through
    // must not leave the card blocked.
    EXPECT_EQ(text("SELECT coalesce(json_extract(course_phases_json, '$[0].cards[0].blockedSource'), '')"
                   " FROM projects"),
              c.source);
    // An empty list is also a statement: outside the gate, or with a decision to build, no proceed
    // record is written.
    EXPECT_EQ(proceed_reasons(logs.text()), c.reasons);
    // A card that waits for a design remembers the run it waits for.
    if (c.name == "in flight") {
      EXPECT_EQ(text("SELECT json_extract(course_phases_json, '$[0].cards[0].designRun') FROM projects"),
                "run-1");
    }
    // A skipped decision is stored on the phase with the skip reason as its choice.
    if (c.name == "autonomous" || c.name == "never ask") {
      EXPECT_EQ(text("SELECT json_extract(course_phases_json, '$[0].designDecision.choice') FROM projects"),
                c.reasons[0]);
    }
  }
  // One review note for the phase, however often its cards were parked.
  EXPECT_EQ(text("SELECT count(*) || ' ' || max(title) FROM activity_event WHERE project_id = 'p1' "
                 "AND title LIKE 'Design ready%'"),
            "1 Design ready for review: Core");
}

TEST_F(AdmissionTest, ACoderBuildsToAReadyDesignNamedInItsFirstPrompt) {
  const std::filesystem::path design = root_ / ".quillbark" / "design";
  std::filesystem::create_directories(design / "screens" / "home");
  // The same set of files as a complete design, with a screen under another file name.
  for (const char* file : {"tokens.css", "layout.md", "assumptions.md", "screens/home/quiet.html"})
    std::ofstream(design / file) << "text";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(design))
    if (entry.is_regular_file())
      std::filesystem::last_write_time(
          entry.path(), std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10));
  // The decision's key equals the phase id ph1. With another key it would not count, and the turn
  // would be held for a decision.
  exec(R"(UPDATE projects SET course_phases_json = '[{"id":"ph1","state":"active","uiBearing":true,)"
       R"("designDecision":{"choice":"build","at":"","phaseKey":"ph1"},)"
       R"("cards":[{"id":"C-1","title":"Build","role":"coder","status":"doing"}]}]')");
  ASSERT_TRUE(admit(request(RoleId::coder())));
  const std::string body = *starts_[0].second.args.initial_prompt;
  // Matching the pieces joined together fixes their order: smoke block, design reference, then the
  // tasks.
  EXPECT_NE(body.find("\n" + std::string(kBuilderSmokeBlock) + "\n" +
                      std::string(kDesignReferenceBlock) + "\nYour tasks in the active phase:"),
            std::string::npos)
      << body;
}

TEST_F(AdmissionTest, ADesignersFirstTurnOnTheStarterThemeGetsTheDoctrineItsBriefAsksFor) {
  std::filesystem::create_directories(root_ / "src");
  // The starter theme is known by this marker; the authored theme further down replaces the file
  // without it.
  std::ofstream(root_ / "src" / "index.css") << ":root { --quillbark-design-floor: seeded; }";
  // The designer has to be on the team, or the turn would be refused before its prompt is built.
  exec(R"(UPDATE projects SET role_order_json = '["coder","designer"]')");
  exec("INSERT INTO conversations (id, project_id, agent_id) VALUES ('cv1', 'p1', 'claude')");
  // The stack constraint looked for below comes from this user message, so the brief draws on the
  // project's conversation as well as on its files. The conversation row is inserted first because
  // the message refers to it.
  exec("INSERT INTO messages (id, conversation_id, role, agent_event_json) VALUES ('m1', 'cv1', "
       "'user', '{\"text\":\"Make it in vanilla JS with no build step.\"}')");
  const RoleId designer = RoleId::custom("designer");
  // The lambda returns nothing because ASSERT_TRUE needs a void function. Releasing the session
  // lets the designer turns follow one another.
  auto admit_apart = [&](RoleTurnRequest r) {
    auto got = admit(std::move(r));
    ASSERT_TRUE(got) << got.error().message();
    services_.writers->release_session("p1", *got);
  };
  admit_apart(request(designer, "Draw the title screen."));
  RoleTurnRequest authoring = request(designer, "Draw the title screen.");
  // The same prompt on the same theme, with the scaffold switched off by the request: it must
  // arrive unchanged.
  authoring.allow_identity_scaffold = false;
  admit_apart(authoring);
  const std::string scaffolded = *starts_[0].second.args.initial_prompt;
  EXPECT_TRUE(scaffolded.starts_with("Draw the title screen.\n# DESIGN IDENTITY AUTHORING"))
      << scaffolded;
  EXPECT_NE(scaffolded.find("STACK CONSTRAINT: this project has no build step"), std::string::npos);
  EXPECT_EQ(starts_[1].second.args.initial_prompt, "Draw the title screen.");
  // An authored theme closes the scaffold.
  std::ofstream(root_ / "src" / "index.css") << ":root { --color-bg: #102030; }";
  // Here the request allows the scaffold and the theme is what stops it.
  admit_apart(request(designer, "Draw the title screen."));
  EXPECT_EQ(starts_[2].second.args.initial_prompt, "Draw the title screen.");
}

TEST_F(AdmissionTest, AnImportInFlightOpensTheDesignersCraftBriefOutsideAUiPhase) {
  exec(R"(UPDATE projects SET role_order_json = '["coder","designer"]')");
  // The name of this folder, kit, is what the brief is expected to list.
  std::filesystem::create_directories(root_ / ".quillbark" / "design" / "imported" / "kit");
  const RoleId designer = RoleId::custom("designer");
  auto body_while = [&](std::string kind) {
    // The registration lasts until the lambda returns, so the run is in flight during the
    // admission and over before the next call registers the same run id.
    auto run = course::register_design_run("p1", std::move(kind), "run-1");
    EXPECT_TRUE(run);
    auto got = admit(request(designer, "Draw the title screen."));
    EXPECT_TRUE(got) << got.error().message();
    if (got) services_.writers->release_session("p1", *got);
    return *starts_.back().second.args.initial_prompt;
  };
  const std::string importing = body_while("import");
  EXPECT_NE(importing.find("DESIGN CRAFT BRIEF"), std::string::npos);
  EXPECT_NE(importing.find("under .quillbark/design/imported/: kit."), std::string::npos);
  // A design run of another kind does not open the brief, although the imported folder is still
  // there.
  EXPECT_EQ(body_while("a new design request").find("DESIGN CRAFT BRIEF"), std::string::npos);
}

TEST(TaskBlock, CardsFollowTheirDependenciesAndALongListIsCut) {
  // B is listed before A but depends on it. The board also holds a finished card and one for
  // another role, which the block must leave out.
  const std::string board =
      R"([{"id":"p","state":"active","cards":[)"
      R"({"id":"B","title":"Second","role":"coder","status":"up-next","dependsOn":["A"]},)"
      R"({"id":"A","title":"","role":"coder","status":"doing"},)"
      R"({"id":"D","title":"Done","role":"coder","status":"done"},)"
      R"({"id":"R","title":"Review","role":"reviewer","status":"doing"}]}])";
  std::string block = build_task_block(board, "coder", std::nullopt);
  // A moves ahead of B, and B names what it waits for. A has an empty title, so its line is the id
  // alone, without a colon.
  EXPECT_TRUE(
      block.starts_with("Your tasks in the active phase:\n- A\n- B: Second (after: A)\n"
                        "Work on ONE task at a time"))
      << block;
  // Naming a card narrows the block to it, even if it depends on another one.
  EXPECT_EQ(build_task_block(board, "coder", std::string("B")).find("- A"), std::string::npos);
  EXPECT_EQ(build_task_block(board, "tester", std::nullopt), "");
  std::string many = R"([{"id":"p","state":"active","cards":[)";
  // Forty cards of about the same length go past the block's size limit.
  for (int i = 0; i < 40; ++i)
    many += std::string(i ? "," : "") + R"({"id":"C-)" + std::to_string(i) +
            R"(","title":"A task with a title","role":"coder","status":"up-next"})";
  many += "]}]";
  std::string cut = build_task_block(many, "coder", std::nullopt);
  EXPECT_TRUE(cut.ends_with(" chars ...]")) << cut;
  // The cut takes the end of the block, including its closing sentence, and puts a note about the
  // dropped characters there.
  EXPECT_EQ(cut.find("blocks the whole run."), std::string::npos);
}

}  // namespace
}  // namespace qb::pipeline
