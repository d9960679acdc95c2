// The observers a session reports to: a refusal stops a delivery and takes
// back what the observers before it did; a hold confirms before the session
// is judged; each report reaches every observer.

#include "agents/session_observer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::agents {
namespace {

using namespace std::chrono_literals;

// The test, its observers and their holds share one Journal through shared_ptr, so the lines keep
// the order of calls across all of them. The expectations compare the whole vector: an extra,
// absent or reordered line fails the test.
struct Journal {
  std::vector<std::string> lines;
};

// Leaves a trace of how a hold ends. A confirmed hold writes its confirmation; one destroyed
// without it writes that it was taken back, so dropping the pointer is what takes a delivery back.
class RecordingHold final : public DeliveryHold {
 public:
  RecordingHold(std::shared_ptr<Journal> journal, std::string name)
      : journal_(std::move(journal)), name_(std::move(name)) {}
  ~RecordingHold() override {
    if (!confirmed_) journal_->lines.push_back(name_ + " taken back");
  }
  void delivered(const std::function<bool()>& session_runs) override {
    confirmed_ = true;
    journal_->lines.push_back(name_ + " confirmed");
    // The session is judged only here, after the confirmed line is in the journal, so whatever
    // session_runs itself writes lands between the two lines.
    journal_->lines.push_back(name_ + (session_runs() ? " runs" : " gone"));
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::string name_;
  bool confirmed_ = false;
};

class RecordingObserver final : public SessionObserver {
 public:
  RecordingObserver(std::shared_ptr<Journal> journal, std::string name, bool refuse = false,
                    bool keeps = false)
      : journal_(std::move(journal)), name_(std::move(name)), refuse_(refuse), keeps_(keeps) {}

  rt::Task<std::expected<std::unique_ptr<DeliveryHold>, std::string>> before_delivery(
      std::shared_ptr<const ManagedState>, OutgoingText text) override {
    return answer(journal_, name_, refuse_, std::move(text));
  }
  void on_event(std::string_view id, const events::AgentEvent&) override { note("event", id); }
  void on_processes_gone(std::string_view id) override { note("gone", id); }
  bool keeps_session(std::string_view) override { return keeps_; }
  void on_end(std::string_view id, bool cancelled) override {
    note(cancelled ? "cancelled" : "ended", id);
  }
  void on_stop_asked(std::string_view id) override { note("stop", id); }

 private:
  // Static, with its parameters by value: a coroutine keeps those in its own frame, so the
  // returned task stays usable even if the observer is gone before it runs. A member coroutine
  // would hold a bare this.
  static rt::Task<std::expected<std::unique_ptr<DeliveryHold>, std::string>> answer(
      std::shared_ptr<Journal> journal, std::string name, bool refuse, OutgoingText text) {
    journal->lines.push_back(name + " sees " + text.text);
    if (refuse) co_return std::unexpected(name + " refuses");
    co_return std::make_unique<RecordingHold>(journal, name);
  }
  void note(const char* what, std::string_view id) {
    journal_->lines.push_back(name_ + " " + what + " " + std::string(id));
  }

  std::shared_ptr<Journal> journal_;
  std::string name_;
  bool refuse_;
  bool keeps_;
};

std::expected<DeliveryHolds, std::string> ask(rt::Runtime& rt, const SessionObservers& observers) {
  OutgoingText text{.text = "/gsd:plan-phase 2",
                    .project_path = "/tmp/game",
                    .session_id = "s1",
                    .agent_id = "claude",
                    .project_id = "p1"};
  return rt::test::run_within(rt, observers.before_delivery(nullptr, std::move(text)), 10s);
}

// chain is asked and gives a hold, guard refuses, and late leaves no line. The hold of chain is
// already destroyed when ask returns, since the answer then carries just the error text.
TEST(SessionObservers, ARefusalStopsTheDeliveryAndTakesBackEarlierHolds) {
  rt::Runtime rt(1);
  auto journal = std::make_shared<Journal>();
  SessionObservers observers;
  observers.add(std::make_shared<RecordingObserver>(journal, "chain"));
  observers.add(std::make_shared<RecordingObserver>(journal, "guard", /*refuse=*/true));
  observers.add(std::make_shared<RecordingObserver>(journal, "late"));
  auto answer = ask(rt, observers);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "guard refuses");
  EXPECT_EQ(journal->lines,
            (std::vector<std::string>{"chain sees /gsd:plan-phase 2",
                                      "guard sees /gsd:plan-phase 2", "chain taken back"}))
      << "an observer after the refusal is never asked";
}

TEST(SessionObservers, AHoldConfirmsBeforeTheSessionIsJudged) {
  rt::Runtime rt(1);
  auto journal = std::make_shared<Journal>();
  SessionObservers observers;
  observers.add(std::make_shared<RecordingObserver>(journal, "chain"));
  auto holds = ask(rt, observers);
  ASSERT_TRUE(holds);
  // Drops the line chain wrote when it was asked, so that the comparison below covers the
  // confirmation alone.
  journal->lines.clear();
  holds->delivered([&] {
    journal->lines.push_back("session judged");
    return false;
  });
  EXPECT_EQ(journal->lines,
            (std::vector<std::string>{"chain confirmed", "session judged", "chain gone"}))
      << "a confirmed hold is let go without being taken back";
}

// These reports are plain calls and need no runtime. Each goes to a and then to b, in the order
// they were added, before the next one starts: four reports times two observers give eight lines.
TEST(SessionObservers, EachReportReachesEveryObserver) {
  auto journal = std::make_shared<Journal>();
  SessionObservers observers;
  observers.add(std::make_shared<RecordingObserver>(journal, "a"));
  observers.add(std::make_shared<RecordingObserver>(journal, "b", false, /*keeps=*/true));
  observers.event("s1", events::AgentEvent{});
  observers.processes_gone("s1");
  observers.stop_asked("s1");
  observers.end("s1", true);
  EXPECT_EQ(journal->lines, (std::vector<std::string>{"a event s1", "b event s1", "a gone s1",
                                                      "b gone s1", "a stop s1", "b stop s1",
                                                      "a cancelled s1", "b cancelled s1"}));
  // a answers false and b true, so the answers combine as an or; with no observers the result is
  // false.
  EXPECT_TRUE(observers.keeps_session("s1")) << "one observer keeping it keeps the session";
  SessionObservers none;
  EXPECT_FALSE(none.keeps_session("s1"));
}

// Asking twice gives the same set, so observers added by different callers land together. Once
// seal has run the answer is nullptr, so a caller that registers must check for null.
TEST(SessionObservers, RegistrationEndsWithTheSetUp) {
  ManagedState state;
  auto first = session_observers_of(state);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(session_observers_of(state), first);
  ManagedState sealed;
  sealed.seal();
  EXPECT_EQ(session_observers_of(sealed), nullptr);
}

}  // namespace
}  // namespace qb::agents
