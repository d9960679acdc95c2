/*
 * A queue of timed byte chunks and a simulated clock sit in one shared State. TurnReplay fills the
 * queue, and spawn() registers a live session and returns a description of the turn whose input is
 * a ReplayInput over that State. The task then calls next() again and again, which either feeds
 * bytes to the line splitter or moves the clock. What the session's channel sends lands in a Sink
 * that messages() and events() read. Steps are used up and the clock is not reset, so one
 * TurnReplay serves one run.
 */
#pragma once
// Replays a recorded agent output through a role-turn task on a counted
// clock: each step's bytes arrive at their offset from the turn's start, and
// a wait that would pass an offset-free stretch returns the silence at once,
// with the clock moved on. No test sleeps for the turn's timers.
//
//   TurnReplay replay({{0s, claude_line_1}, {12s, claude_line_2}});
//   auto spawn = replay.spawn("claude", line_translator(AgentId::Claude));
//   rt::block_on(role_turn_task(std::move(spawn)));
//   replay.events();   // every message the channel got

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/turn/role_turn_task.h"
#include "core/command/args.h"
#include "util/json/parse.h"

namespace qb::test {

struct ReplayStep {
  // Counted from the turn's start, not from the previous step. Only the front step is looked at,
  // so steps belong in ascending order.
  std::chrono::milliseconds at{0};
  std::string bytes;
};

class ReplayInput final : public agents::turn::TurnInput {
 public:
  using Clock = agents::turn::TurnClock;
  struct State {
    // An hour past the epoch, so a default-constructed time_point differs from the turn's start.
    Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
    Clock::time_point now = start;
    std::deque<ReplayStep> steps;
    agents::turn::LineSplitter splitter;
    bool ended = false;
  };

  explicit ReplayInput(std::shared_ptr<State> state) : state_(std::move(state)) {}
  rt::Task<agents::turn::Intake> next(std::chrono::milliseconds silence) override {
    return replay_next(state_, silence);
  }
  Clock::time_point now() override { return state_->now; }

 private:
  // Static, with the state passed by value, so the coroutine's frame keeps the State alive by
  // itself.
  static rt::Task<agents::turn::Intake> replay_next(std::shared_ptr<State> s,
                                                    std::chrono::milliseconds silence) {
    using agents::turn::Intake;
    for (;;) {
      // Pieces already split off come out before any new bytes are fed, so several lines in one
      // step are returned by successive calls at the same clock time.
      if (auto piece = s->splitter.pop(s->ended)) {
        Intake intake;
        if (auto* line = std::get_if<agents::turn::LineSplitter::Line>(&*piece)) {
          intake.kind = Intake::Kind::Line;
          intake.line = std::move(line->text);
          intake.repaired = line->repaired;
        } else {
          intake.kind = Intake::Kind::Dropped;
          intake.dropped_bytes = std::get<agents::turn::LineSplitter::Dropped>(*piece).bytes;
        }
        co_return intake;
      }
      if (s->ended) co_return Intake{};
      // The loop goes round once more after setting ended, so that pop() is asked again with the
      // end known before the default Intake is returned.
      if (s->steps.empty()) {
        s->ended = true;
        continue;
      }
      const auto due = s->start + s->steps.front().at;
      // With steps at 0 s and 12 s and a silence of 5 s, the calls after the first line report
      // silence at 5 s and 10 s, then deliver the second at 12 s. Bytes due exactly at the limit
      // win over the silence.
      if (due > s->now + silence) {
        s->now += silence;
        co_return Intake{.kind = Intake::Kind::Silence};
      }
      // A step already overdue is fed without turning the clock back. If its bytes complete no
      // piece, the full silence counts again from here.
      if (due > s->now) s->now = due;
      s->splitter.feed(s->steps.front().bytes);
      s->steps.pop_front();
    }
  }
  std::shared_ptr<State> state_;
};

class TurnReplay {
 public:
  explicit TurnReplay(std::vector<ReplayStep> steps) {
    for (auto& step : steps) state_->steps.push_back(std::move(step));
  }

  // A spawn over the replay for a role turn of `project_id` (none: a chat).
  agents::turn::TurnSpawn spawn(std::string agent_id, agents::LineTranslator translate,
                                std::optional<std::string> project_id = "p1",
                                std::shared_ptr<const ManagedState> app = nullptr) {
    auto entry = std::make_shared<agents::LiveSession>();
    entry->agent_id = agent_id;
    entry->project_id = project_id;
    entry->channel.emplace(1, sink_);
    entry_ = entry;
    sessions_->insert("s1", entry);
    agents::turn::TurnSpawn spawn;
    spawn.app = std::move(app);
    spawn.sessions = sessions_;
    spawn.entry = std::move(entry);
    spawn.session_id = "s1";
    spawn.agent_id = std::move(agent_id);
    spawn.project_path = "/nowhere";
    spawn.project_id = std::move(project_id);
    // Looks at spawn.project_id because the parameter has just been moved from.
    spawn.role_id = spawn.project_id ? std::optional<std::string>("coder") : std::nullopt;
    spawn.shell_session = !spawn.project_id;
    spawn.translate = std::move(translate);
    spawn.input = std::make_unique<ReplayInput>(state_);
    spawn.error_tail = std::make_shared<agents::SharedText>();
    return spawn;
  }

  std::vector<std::string> messages() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->messages;
  }
  // The agent events of one type, as JSON data objects.
  std::vector<boost::json::object> events(std::string_view type) const {
    std::vector<boost::json::object> out;
    for (const auto& m : messages()) {
      auto v = json::parse(m);
      if (!v || !v->is_object()) continue;
      const auto* t = v->as_object().if_contains("type");
      if (!t || !t->is_string() || t->as_string() != type) continue;
      // Other messages are skipped, but one of the wanted type must have "data", since at() throws
      // when the key is absent.
      out.push_back(v->as_object().at("data").as_object());
    }
    return out;
  }
  std::chrono::seconds elapsed() const {
    // Fractions are cut off: 12,900 ms gives 12 s.
    return std::chrono::duration_cast<std::chrono::seconds>(state_->now - state_->start);
  }
  std::shared_ptr<agents::LiveSessions> sessions() const { return sessions_; }

 private:
  struct Sink final : cmd::ChannelSink {
    void send(std::string json) override {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(json));
    }
    mutable std::mutex mutex;
    std::vector<std::string> messages;
  };
  // Shared with the input, so elapsed() still works once the spawn is gone. It has no lock, so
  // read it when the task is not running.
  std::shared_ptr<ReplayInput::State> state_ = std::make_shared<ReplayInput::State>();
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<agents::LiveSessions> sessions_ = std::make_shared<agents::LiveSessions>();
  std::shared_ptr<agents::LiveSession> entry_;
};

}  // namespace qb::test
