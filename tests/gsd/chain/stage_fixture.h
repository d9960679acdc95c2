/*
 * Gives stage tests a chain registry whose surroundings they control: host answers are set in
 * public members beforehand, and calls are read back as short strings. start() runs a stage start
 * to its end on the test's thread, but chain tasks may go on after it returns. For that reason
 * calls, texts and payloads are written under a mutex and handed out as copies, and TearDown stops
 * the tasks before any member is destroyed.
 */
#pragma once
// Shared by the stage tests: a stage host that answers as told and keeps
// every call, and a registry built with services that record the stage
// events and the chain's follow-ups.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gsd/chain/follow_up_log.h"
#include "gsd/chain/stage_host.h"
#include "gsd/chain/stage_start.h"
#include "gsd_chain_fixture.h"

namespace qb::gsd::test_support {

// Each call is noted as one line that begins with its own word, such as "open" or "launch", and
// the tests match whole lines or that prefix. The answer members have to be set before the step
// that reads them.
class FakeStageHost final : public StageHost {
 public:
  rt::Task<std::uint8_t> is_session_busy(std::string session_id) override {
    note("busy " + session_id);
    // Without a busy function the session counts as unknown rather than idle or busy.
    co_return busy ? busy(session_id) : kSessionUnknown;
  }
  rt::Task<HostText> open_stage_chat(std::string project_id, StageMeta meta) override {
    note("open " + project_id + " " + meta.stage_id);
    // The hook runs after the call is noted and before the answer is returned, so a test can
    // change the chain record while the start is still waiting for its chat.
    if (during_open) during_open();
    co_return open_answer;
  }
  rt::Task<void> undo_stage_chat(std::string project_id, std::string conversation_id) override {
    note("undo " + project_id + " " + conversation_id);
    co_return;
  }
  rt::Task<HostText> launch_stage_session(StageLaunch launch, StageSessionTag tag) override {
    // The command is added when the launch carries one: "launch codex /gsd-execute-phase 3"
    // against a bare "launch claude".
    note("launch " + launch.agent_id + (tag.first_command ? " " + *tag.first_command : ""));
    if (during_launch) during_launch();
    co_return launch_answer;
  }
  rt::Task<void> cancel_stage_session(std::string session_id) override {
    note("cancel " + session_id);
    co_return;
  }
  rt::Task<HostSent> send_to_session(std::string session_id, std::string command) override {
    note("send " + session_id + " " + command);
    co_return send_answer;
  }
  rt::Task<HostDone> mark_typed_stage_chat(std::string conversation_id, StageMeta) override {
    note("mark " + conversation_id);
    co_return HostDone{};
  }
  rt::Task<std::vector<std::string>> rotate_project_sessions(std::string project_id,
                                                             std::vector<std::string>) override {
    note("rotate " + project_id);
    co_return rotate_answer;
  }
  rt::Task<HostSent> send_text_to_session(std::string session_id, std::string text) override {
    // A default HostSent is a success. Queued answers are used up first, one per call, and then
    // this default applies.
    HostSent answer{};
    {
      std::lock_guard lock(mutex_);
      // The text is kept even when the answer is a refusal, so the size of texts() counts tries,
      // not deliveries.
      texts_.push_back(text);
      if (!text_answers.empty()) {
        answer = text_answers.front();
        text_answers.pop_front();
      }
    }
    // note() locks the same non-recursive mutex, so the block above has to release it first or
    // this call would deadlock.
    note("text " + session_id);
    co_return answer;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

  std::function<std::uint8_t(const std::string&)> busy;
  std::function<void()> during_open;
  std::function<void()> during_launch;
  HostText open_answer = std::string("conv-1");
  HostText launch_answer = std::string("sess-1");
  HostSent send_answer{};
  std::vector<std::string> rotate_answer;
  std::deque<HostSent> text_answers;

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> texts_;
};

class StageFixture : public ChainFixture {
 protected:
  void SetUp() override {
    ChainFixture::SetUp();
    registry_ = make_registry(store_);
    ChainServices services;
    // The factory captures the host that exists now. A test that replaces host_ later reaches the
    // new one through request(), while the factory keeps returning the first.
    services.stage_host_factory = [host = host_] { return host; };
    // Read at each check, so a test can switch it between two starts.
    services.engine_on_check = [this] { return engine_on_.load(); };
    services.emit_stage_event = [this](GsdStageEventPayload payload) {
      std::lock_guard lock(payloads_mutex_);
      payloads_.push_back(std::move(payload));
    };
    services.follow_ups = recording_follow_ups(follow_ups_);
    registry_->set_services(std::move(services));
  }
  // A chain task still running would reach the host and the recorders of
  // this fixture while they are destroyed.
  void TearDown() override {
    if (registry_) {
      // A task that does not stop within ten seconds fails the test instead of hanging it.
      EXPECT_TRUE(registry_->stop_tasks(std::chrono::seconds(10)));
    }
  }

  // For "plan-phase 3" the verb is "plan-phase" and the command "/gsd-plan-phase 3". Seat and
  // phase are fixed, so a step line with another phase would still record "3". The stage id stays
  // unset; tests read it from the snapshot.
  StageStartRequest request(std::string agent, std::string step_line,
                            std::optional<StartToken> token = std::nullopt) {
    StageMeta meta;
    meta.seat = "plan";
    meta.agent_id = std::move(agent);
    meta.verb = step_line.substr(0, step_line.find(' '));
    meta.phase = "3";
    meta.command = "/gsd-" + step_line;
    return StageStartRequest{
        "p1", (dir_ / "one").string(), std::move(step_line), std::move(meta), token, host_};
  }

  ChainSnapshot start(StageStartRequest r) {
    return rt::block_on(start_gsd_stage(registry_, std::move(r)));
  }

  std::vector<GsdStageEventPayload> payloads() {
    std::lock_guard lock(payloads_mutex_);
    return payloads_;
  }

  // Runs the function on the record of p1, the project request() uses, both to prepare a state and
  // to check one.
  template <class F>
  auto record(F&& fn) {
    return with_chain_record(*registry_, "p1", std::forward<F>(fn));
  }

  std::shared_ptr<ChainRegistry> registry_;
  std::shared_ptr<FakeStageHost> host_ = std::make_shared<FakeStageHost>();
  std::shared_ptr<FollowUpLog> follow_ups_ = std::make_shared<FollowUpLog>();
  std::atomic<bool> engine_on_{false};
  std::mutex payloads_mutex_;
  std::vector<GsdStageEventPayload> payloads_;
};

}  // namespace qb::gsd::test_support
