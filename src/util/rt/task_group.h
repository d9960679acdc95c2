#pragma once
// Tasks that one owner can end together: a server's connections, or every
// background task of the runtime at shutdown. Each task runs on its own strand
// (or the one given) with a cancellation slot the group holds; when it ends
// with an exception, "<name> failed: <what>" is logged, except the
// cancellation the group itself asked for.
//
//   rt::TaskGroup connections;
//   connections.spawn("mcp connection", serve(std::move(socket)));
//   ...
//   connections.cancel_and_wait(std::chrono::seconds(2));   // never on an io thread
//
// Cancelling closes the group: a task spawned afterwards is not started (its
// frame is destroyed, so the guards it holds are freed) and spawn says false.
// Tasks not yet ended when the runtime stops are destroyed with it, as any
// pending frame is.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "util/rt/task.h"

namespace qb::rt {

class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task on a fresh strand of the current runtime, or on `on`.
  // False (and the task dropped unstarted) once the group was cancelled.
  bool spawn(std::string_view name, Task<void> task);
  bool spawn(std::string_view name, Strand on, Task<void> task);

  // Closes the group and asks every running task to stop: the operation each
  // one awaits ends with operation_aborted, and so does every later one.
  void cancel();

  // cancel(), then waits on this thread until every task has ended or the
  // limit passed; true when all ended. Not on an io thread: the tasks need it.
  // Once the runtime is stopping nothing is waited for.
  bool cancel_and_wait(std::chrono::milliseconds limit);

  // Tasks started and not yet ended.
  std::size_t running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qb::rt
