/*
 * Binds handlers to catalogue names and routes each incoming call to one. The constructor lays out
 * an unbound entry per catalogue row; binding goes through entry_for, which records mistakes in
 * problems_ instead of throwing. dispatch finds the entry by name and, by the type of handler it
 * holds, refuses the call, starts a task through spawn or runs the handler in place. No lock
 * guards the entries, so binding must be finished before other threads dispatch.
 */
#include "core/command/table.h"

#include <fmt/format.h>

#include "log/log.h"

namespace qb::cmd {

namespace {
constexpr std::string_view kTarget = "quillbark_lib::command";
}

std::string no_runtime_text(std::string_view command) {
  return fmt::format(
      "The command {} cannot run: the program's runtime is not running. Nothing was "
      "changed.",
      command);
}

std::string not_available_text(std::string_view command) {
  return fmt::format("The command {} is not available in this build yet. Nothing was changed.",
                     command);
}

namespace detail {

void log_handler_exception(std::string_view command, std::exception_ptr e) noexcept {
  std::string what = "unknown exception";
  try {
    // Rethrowing is the way to reach the text behind an exception_ptr; a thrown value that is no
    // std::exception keeps the default text.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  QB_ERROR(kTarget, "command handler threw", {"command", command}, {"error", what});
}

void log_command_error(std::string_view command, const Error& error) noexcept {
  // The function is noexcept, so an exception escaping from the logging would end the program;
  // losing the log line is preferred.
  try {
    QB_WARN(kTarget, "command failed", {"command", command}, {"kind", to_string(error.kind())},
            {"error", error.message()}, {"context", error.context()});
  } catch (...) {
  }
}

rt::Task<void> run_raw(std::shared_ptr<const TaskHandler> handler, Invocation inv) {
  // Taken before inv is moved into the handler, so the catch block can still answer. If the
  // handler has already replied, that late error is dropped.
  Reply reply = inv.reply.share();
  try {
    co_await (*handler)(std::move(inv));
  } catch (...) {
    log_handler_exception(reply.command(), std::current_exception());
    reply.error(failed_text(reply.command()));
  }
}

}  // namespace detail

CommandTable::CommandTable() {
  auto list = catalogue();
  entries_.reserve(list.size());
  index_.reserve(list.size());
  for (const CatalogueEntry& c : list) {
    // The size before push_back is the position of the row about to be added: 0 for the first
    // name, 1 for the second. Positions stay valid however the vector stores its entries.
    index_.emplace(c.name, entries_.size());
    entries_.push_back(Entry{c.name, c.kind, std::monostate{}, {}, {}, nullptr});
  }
}

CommandTable::Entry* CommandTable::entry_for(std::string_view name, bool keys_match) {
  auto it = index_.find(name);
  if (it == index_.end()) {
    problem(name, "is not in the catalogue");
    return nullptr;
  }
  Entry& e = entries_[it->second];
  if (!std::holds_alternative<std::monostate>(e.handler)) {
    problem(name, "is bound twice");
    return nullptr;
  }
  if (!keys_match) {
    problem(name, "has a different number of keys than its handler has parameters");
    return nullptr;
  }
  return &e;
}

void CommandTable::problem(std::string_view name, std::string_view what) {
  problems_.push_back(fmt::format("command {} {}", name, what));
}

void CommandTable::implement_raw(std::string_view name, TaskHandler handler) {
  // A raw handler declares no keys, so there is no count to compare and the check is passed as
  // true.
  Entry* e = entry_for(name, true);
  if (!e) return;
  if (e->kind != Kind::WithMessage) {
    problem(name, "is not a task with message, so it cannot take a raw handler");
    return;
  }
  auto shared = std::make_shared<const TaskHandler>(std::move(handler));
  e->handler =
      TaskHandler([shared](Invocation inv) { return detail::run_raw(shared, std::move(inv)); });
}

std::vector<std::string_view> CommandTable::implemented() const {
  std::vector<std::string_view> out;
  for (const Entry& e : entries_)
    if (!std::holds_alternative<std::monostate>(e.handler)) out.push_back(e.name);
  return out;
}

std::string_view CommandTable::keys_of(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return {};
  const Entry& e = entries_[it->second];
  // A binding refused for its shape may already have written its keys, so the handler decides
  // whether the entry counts as bound.
  if (std::holds_alternative<std::monostate>(e.handler)) return {};
  return e.keys;
}

const ArgRecords& CommandTable::records_of(std::string_view name) const {
  static const ArgRecords kNone;
  auto it = index_.find(name);
  if (it == index_.end()) return kNone;
  return entries_[it->second].records;
}

ReplyTypeFn CommandTable::reply_type_of(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return nullptr;
  const Entry& e = entries_[it->second];
  if (std::holds_alternative<std::monostate>(e.handler)) return nullptr;
  return e.reply_type;
}

void CommandTable::spawn(std::string_view name, Reply& reply,
                         std::move_only_function<rt::Task<void>()> start) {
  // Every host creates its runtime before it takes calls; one that did not
  // has a bug, which is reported rather than papered over with a runtime
  // nobody would stop.
  if (!rt::Runtime::installed()) {
    QB_ERROR(kTarget, "a task command was called with no runtime running", {"command", name});
    reply.error(no_runtime_text(name));
    return;
  }
  // start() runs only past the runtime check. Until then the invocation or reply its closure
  // refers to has not been moved from, and the refusal above can still use reply.
  rt::spawn_detached(name, start());
}

bool CommandTable::dispatch(Invocation inv) {
  auto it = index_.find(std::string_view(inv.message.command));
  if (it == index_.end()) {
    // Without this, destroying inv would send the no-reply error and take the answer away from the
    // shell.
    inv.reply.release();
    return false;
  }
  Entry& e = entries_[it->second];
  // The case numbers follow the order of the alternatives in Handler: unbound, TaskHandler,
  // NoMessageHandler, SyncHandler. Reordering that variant means renumbering these.
  switch (e.handler.index()) {
    case 0:
      inv.reply.error(not_available_text(e.name));
      break;
    case 1: {
      Reply reply = inv.reply.share();
      // Capturing by reference is sound because spawn calls the closure before it returns.
      spawn(e.name, reply, [&] { return std::get<TaskHandler>(e.handler)(std::move(inv)); });
      break;
    }
    case 2: {
      Reply reply = std::move(inv.reply);
      spawn(e.name, reply, [&] { return std::get<NoMessageHandler>(e.handler)(std::move(reply)); });
      break;
    }
    case 3:
      std::get<SyncHandler>(e.handler)(inv);
      break;
  }
  // True means the name is known, even if the call was answered with a refusal.
  return true;
}

}  // namespace qb::cmd
