#pragma once
// The command table: every front-end command name in catalogue order, each
// bound to its handler. dispatch() matches the name exactly (bytes and
// length), starts the command's task on the shared runtime or answers a
// synchronous command on the calling thread, and guarantees one reply per call.
//
// An area binds its commands in its register file, one line each, naming the
// function of a feature file that runs the command:
//
//   table.implement("ledger_list", {"state", "projectId", "limit"}, ledger::ledger_list);
//
//   rt::Task<Result<std::vector<LedgerRow>>> ledger_list(
//       cmd::State<db::PoolRegistry> pools, std::string project_id,
//       std::optional<std::int64_t> limit);
//
// One key per parameter, in order, in lower camel case (a State or AppHandle
// parameter's key is only its name); the catalogue lists the same keys. A task command's handler
// returns Result<T> or a coroutine of it; a synchronous one returns Result<T>. Result<void> replies
// null. A command nobody bound answers that it is not available in this build yet.

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/command/args.h"
#include "core/command/catalogue.h"
#include "core/command/invocation.h"
#include "core/command/reply_types.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::cmd {

using TaskHandler = std::function<rt::Task<void>(Invocation)>;
using NoMessageHandler = std::function<rt::Task<void>(Reply)>;
using SyncHandler = std::function<void(Invocation&)>;
// Describes a bound command's reply to the front end.
using ReplyTypeFn = std::string (*)(TsTypes&);

std::string not_available_text(std::string_view command);
// The refusal of a task command called while no runtime runs.
std::string no_runtime_text(std::string_view command);

namespace detail {

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<rt::Task<T>> : std::true_type {
  using value_type = T;
};

// The Result<T> a handler's return type gives, and its T.
template <class R>
struct Awaited {
  using type = R;
};
template <class T>
struct Awaited<rt::Task<T>> {
  using type = T;
};
template <class R>
using ReplyValue = typename Awaited<R>::type::value_type;

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (C::*)(A...) const> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct Signature<R (*const)(A...)> : Signature<R (*)(A...)> {};

// Logs a failed command with what the user's sentence leaves out: the error's
// kind and context.
void log_command_error(std::string_view command, const Error& error) noexcept;

// Encodes the command's value (or error) and sends it. `reserve` sizes the buffer.
template <class T>
void send_result(Reply& reply, Result<T>& result, std::size_t reserve = 0) {
  if (!result) {
    log_command_error(reply.command(), result.error());
    reply.error(result.error());
    return;
  }
  std::string out;
  out.reserve(reserve);
  if constexpr (std::is_void_v<T>) {
    out = "null";
  } else {
    json::Writer w(out);
    json::Codec<T>::encode(w, *result);
  }
  reply.ok(std::move(out));
}

// Decodes the parameters in order; the first failure stops it.
template <class Tuple, std::size_t... Is>
std::expected<Tuple, std::string> decode_args(const Message& message, const AccessEntries& access,
                                              const std::vector<std::string>& keys,
                                              std::index_sequence<Is...>) {
  std::tuple<std::optional<std::tuple_element_t<Is, Tuple>>...> slots;
  std::string error;
  [[maybe_unused]] auto one = [&]<std::size_t I>() {
    using P = std::tuple_element_t<I, Tuple>;
    ArgItem item{message.command, keys[I], message, access};
    auto v = ArgDecoder<P>::decode(item);
    if (!v) {
      error = std::move(v).error();
      return false;
    }
    std::get<I>(slots).emplace(std::move(*v));
    return true;
  };
  if (!(one.template operator()<Is>() && ...)) return std::unexpected(std::move(error));
  return Tuple(std::move(*std::get<Is>(slots))...);
}

void log_handler_exception(std::string_view command, std::exception_ptr e) noexcept;

// A raw handler's task. It shares the handler, so the task stays sound when
// the table's entry goes first.
rt::Task<void> run_raw(std::shared_ptr<const TaskHandler> handler, Invocation inv);

// The argument keys a handler reads, written as the catalogue writes them.
template <class Tuple, std::size_t... Is>
std::string describe_keys(std::initializer_list<std::string_view> keys,
                          std::index_sequence<Is...>) {
  std::string out;
  [[maybe_unused]] auto add = [&out](std::string part) {
    if (part.empty()) return;
    if (!out.empty()) out += ' ';
    out += part;
  };
  (add(ArgKey<std::tuple_element_t<Is, Tuple>>::describe(keys.begin()[Is])), ...);
  return out.empty() ? std::string(kNoKeys) : out;
}

template <class Tuple, std::size_t... Is>
ArgRecords describe_records(std::index_sequence<Is...>) {
  ArgRecords out;
  (arg_records<std::tuple_element_t<Is, Tuple>>(out), ...);
  return out;
}

template <class F>
rt::Task<void> run_task(F fn, std::shared_ptr<const std::vector<std::string>> keys,
                        Invocation inv) {
  using Sig = Signature<F>;
  using Args = typename Sig::args;
  using R = typename Sig::result;
  Reply reply = inv.reply.share();
  try {
    auto args = decode_args<Args>(inv.message, inv.access, *keys,
                                  std::make_index_sequence<std::tuple_size_v<Args>>{});
    if (!args) {
      reply.error(args.error());
      co_return;
    }
    if constexpr (IsTask<R>::value) {
      auto result = co_await std::apply(fn, std::move(*args));
      send_result(reply, result);
    } else {
      auto result = std::apply(fn, std::move(*args));
      send_result(reply, result);
    }
  } catch (...) {
    log_handler_exception(reply.command(), std::current_exception());
    reply.error(failed_text(reply.command()));
  }
}

template <class F>
rt::Task<void> run_no_message(F fn, Reply reply) {
  using R = typename Signature<F>::result;
  try {
    if constexpr (IsTask<R>::value) {
      auto result = co_await fn();
      send_result(reply, result);
    } else {
      auto result = fn();
      send_result(reply, result);
    }
  } catch (...) {
    log_handler_exception(reply.command(), std::current_exception());
    reply.error(failed_text(reply.command()));
  }
}

}  // namespace detail

class CommandTable {
 public:
  // The table of the whole catalogue, every command not yet bound.
  CommandTable();

  // Called by the window shell once per front-end call. False: no command of
  // that name; the invocation has been released and the shell answers
  // "Command {name} not found". A task command needs a running runtime
  // (rt::Runtime): without one it is refused with an error reply.
  bool dispatch(Invocation inv);

  // Binds a typed handler to a catalogue name (see the header comment).
  template <class F>
  void implement(std::string_view name, std::initializer_list<std::string_view> keys, F fn) {
    using Sig = detail::Signature<F>;
    using R = typename Sig::result;
    constexpr std::size_t arity = std::tuple_size_v<typename Sig::args>;
    constexpr bool is_task = detail::IsTask<R>::value;
    Entry* e = entry_for(name, keys.size() == arity);
    if (!e) return;
    e->keys = detail::describe_keys<typename Sig::args>(keys, std::make_index_sequence<arity>{});
    e->records = detail::describe_records<typename Sig::args>(std::make_index_sequence<arity>{});
    e->reply_type = &ts_type<detail::ReplyValue<R>>;
    auto key_list = std::make_shared<const std::vector<std::string>>(keys.begin(), keys.end());
    switch (e->kind) {
      case Kind::WithMessage:
        e->handler = TaskHandler([fn, key_list](Invocation inv) {
          return detail::run_task(fn, key_list, std::move(inv));
        });
        break;
      case Kind::NoMessage:
        if constexpr (arity == 0) {
          e->handler = NoMessageHandler(
              [fn](Reply reply) { return detail::run_no_message(fn, std::move(reply)); });
        } else {
          problem(name, "takes no argument, but its handler has parameters");
        }
        break;
      case Kind::Sync:
        if constexpr (!is_task) {
          e->handler =
              SyncHandler([fn, key_list](Invocation& inv) { run_sync(fn, *key_list, inv); });
        } else {
          problem(name, "is synchronous, but its handler is a task");
        }
        break;
    }
  }

  // Binds a handler that replies through the invocation itself. The handler
  // object lives as long as the longest task it started.
  void implement_raw(std::string_view name, TaskHandler handler);

  // Names bound to a handler, in catalogue order.
  std::vector<std::string_view> implemented() const;
  // The argument keys a bound handler reads, as the catalogue writes them
  // ("-" for none); empty for a raw handler or a name nobody bound.
  std::string_view keys_of(std::string_view name) const;
  // The records a bound handler's arguments read (see ArgRecords); empty
  // for a raw handler or a name nobody bound.
  const ArgRecords& records_of(std::string_view name) const;
  // The type of a bound handler's reply; null for a raw handler or a name
  // nobody bound.
  ReplyTypeFn reply_type_of(std::string_view name) const;
  // Binding mistakes (unknown name, bound twice, wrong shape); empty in a sound build.
  const std::vector<std::string>& problems() const { return problems_; }
  std::size_t size() const { return entries_.size(); }

 private:
  using Handler = std::variant<std::monostate, TaskHandler, NoMessageHandler, SyncHandler>;
  struct Entry {
    std::string_view name;
    Kind kind;
    Handler handler;
    std::string keys;
    ArgRecords records;
    ReplyTypeFn reply_type = nullptr;
  };

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Entry* entry_for(std::string_view name, bool keys_match);
  void problem(std::string_view name, std::string_view what);
  static void spawn(std::string_view name, Reply& reply,
                    std::move_only_function<rt::Task<void>()> start);

  template <class F>
  static void run_sync(F& fn, const std::vector<std::string>& keys, Invocation& inv) {
    using Sig = detail::Signature<F>;
    using Args = typename Sig::args;
    try {
      auto args = detail::decode_args<Args>(inv.message, inv.access, keys,
                                            std::make_index_sequence<std::tuple_size_v<Args>>{});
      if (!args) {
        inv.reply.error(args.error());
        return;
      }
      auto result = std::apply(fn, std::move(*args));
      detail::send_result(inv.reply, result, 128);
    } catch (...) {
      detail::log_handler_exception(inv.reply.command(), std::current_exception());
      inv.reply.error(failed_text(inv.reply.command()));
    }
  }

  std::vector<Entry> entries_;
  // Names are unique, so a hashed index selects the same entry as a scan in
  // catalogue order would.
  std::unordered_map<std::string_view, std::size_t, NameHash, std::equal_to<>> index_;
  std::vector<std::string> problems_;
};

}  // namespace qb::cmd
