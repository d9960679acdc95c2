#pragma once
// What a session tells the layers above it that follow sessions (the stage
// chain, the tool bridge): a text about to be delivered, each event, whether
// a finished turn keeps the session, its end and a stop asked for. They
// register at setup; this layer never names them.
//
//   auto holds = co_await observers.before_delivery(app, text);  // a refusal stops the send
//   ... deliver ...
//   holds.delivered(session_runs);                  // dropped undelivered: taken back

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/agent_event.h"
#include "core/managed_state.h"
#include "util/rt/task.h"

namespace qb::agents {

// A user text on its way into a session, for an observer that may take it as
// its own (a typed stage command).
struct OutgoingText {
  std::string text;
  std::string project_path;
  std::string session_id;
  std::string agent_id;
  std::optional<std::string> project_id;
};

// What an observer keeps for a text it took until the delivery is known.
// Dropped before delivered(), the observer takes back what it did.
class DeliveryHold {
 public:
  virtual ~DeliveryHold() = default;
  // The text reached the session. Asked only after the hold has confirmed,
  // `session_runs` answers false when the session is gone or its turn has
  // ended, so nothing will run the text's turn.
  virtual void delivered(const std::function<bool()>& session_runs) = 0;
};

// A chain-driven stage's session ended: after its processes are gone and
// its records released, before the observers' end.
struct StageEnd {
  std::string project_id;
  std::string stage_id;
  std::string session_id;
  bool cancelled = false;
  // A result came, and the last error the session reported.
  bool result_flagged = false;
  std::optional<std::string> last_error;
  // The session ended at its own result, not with its output or a cancel.
  bool ended_at_result = false;
};

// A chain-driven stage's session asked a question one of whose questions
// offers no option: the stage waits for the user's text.
struct StageQuestion {
  std::string project_id;
  std::string stage_id;
  std::string session_id;
  // The header of the first question without options.
  std::string header;
};

class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  // A refusal sentence stops the delivery; a null hold lets the text pass
  // untouched. `app` is the running application's state.
  virtual rt::Task<std::expected<std::unique_ptr<DeliveryHold>, std::string>> before_delivery(
      std::shared_ptr<const ManagedState> app, OutgoingText text);
  virtual void on_event(std::string_view session_id, const events::AgentEvent& event);
  // The session's processes are gone; nothing it started may act for it any
  // more. Heard before the turn's records are finished.
  virtual void on_processes_gone(std::string_view session_id);
  // Whether the session stays open after the result just read: the observer
  // sends it more.
  virtual bool keeps_session(std::string_view session_id);
  // Whether the observer drives the session itself (a stage of the GSD chain
  // runs in it), so nobody else may change how it runs.
  virtual bool drives_session(std::string_view session_id);
  virtual void on_end(std::string_view session_id, bool cancelled);
  virtual void on_stage_end(const StageEnd& end);
  // True when the observer's stage took the question and now waits for input.
  virtual bool on_stage_needs_input(const StageQuestion& question);
  virtual void on_stop_asked(std::string_view session_id);
};

// The holds of every observer for one text; dropping them undelivered takes
// each back.
class DeliveryHolds {
 public:
  void add(std::unique_ptr<DeliveryHold> hold);
  void delivered(const std::function<bool()>& session_runs);

 private:
  std::vector<std::unique_ptr<DeliveryHold>> holds_;
};

// Filled at setup before the managed state is sealed, read without a lock
// afterwards.
class SessionObservers {
 public:
  void add(std::shared_ptr<SessionObserver> observer);

  // Asks each observer in turn; the first refusal ends the round and drops
  // the holds taken so far.
  rt::Task<std::expected<DeliveryHolds, std::string>> before_delivery(
      std::shared_ptr<const ManagedState> app, OutgoingText text) const;
  void event(std::string_view session_id, const events::AgentEvent& event) const;
  void processes_gone(std::string_view session_id) const;
  bool keeps_session(std::string_view session_id) const;
  bool drives_session(std::string_view session_id) const;
  void end(std::string_view session_id, bool cancelled) const;
  void stage_end(const StageEnd& end) const;
  // True when some observer's stage now waits for input.
  bool stage_needs_input(const StageQuestion& question) const;
  void stop_asked(std::string_view session_id) const;

 private:
  std::vector<std::shared_ptr<SessionObserver>> observers_;
};

// The application's observers, registered on first use. Only while the
// state is still being set up: null once it is sealed.
std::shared_ptr<SessionObservers> session_observers_of(ManagedState& state);

// The observers of a running application; null without any.
std::shared_ptr<const SessionObservers> observers_of(
    const std::shared_ptr<const ManagedState>& app);

}  // namespace qb::agents
