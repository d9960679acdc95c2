#pragma once
// Results are values: every fallible operation returns Result<T>. No exception
// crosses a module boundary.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qb {

enum class ErrorKind : std::uint8_t {
  Internal,      // a programmer error or an unexpected failure
  InvalidInput,  // the caller passed something unusable
  NotFound,
  Conflict,
  Io,  // the operating system refused
  Timeout,
  Cancelled,
  Unavailable,  // not built yet, or not offered on this platform
};

std::string_view to_string(ErrorKind kind) noexcept;

// The refusals other code and the page branch on. The code travels beside the
// sentence; only the command boundary writes it into the text the page gets.
enum class ErrorCode : std::uint8_t {
  None,
  TurnInFlight,
  SessionEnded,
  SessionRetired,
  EngineOff,
  ShellEmptyPrompt,
  ShellAttachmentsUnsupported,
  CheckpointFailed,
};

// The code's kebab-case name ("turn-in-flight"); empty for None.
std::string_view to_string(ErrorCode code) noexcept;

class [[nodiscard]] Error {
 public:
  Error(ErrorKind kind, std::string message, std::string context = {})
      : kind_(kind), message_(std::move(message)), context_(std::move(context)) {}
  Error(ErrorKind kind, ErrorCode code, std::string message, std::string context = {})
      : kind_(kind), code_(code), message_(std::move(message)), context_(std::move(context)) {}

  ErrorKind kind() const noexcept { return kind_; }
  ErrorCode code() const noexcept { return code_; }
  // The one plain sentence the user may see, without its code.
  const std::string& message() const noexcept { return message_; }
  // Extra detail for logs; never shown on its own.
  const std::string& context() const noexcept { return context_; }
  // The database engine's extended result code, when the engine refused.
  std::optional<int> sqlite_code() const noexcept {
    if (sqlite_code_ == 0) return std::nullopt;
    return sqlite_code_;
  }

  Error with_context(std::string context) && {
    context_ = std::move(context);
    return std::move(*this);
  }
  Error with_sqlite_code(int code) && {
    sqlite_code_ = code;
    return std::move(*this);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  ErrorCode code_ = ErrorCode::None;
  // 0 (the engine's "no error") for none: the error keeps its former size,
  // which every coroutine frame that holds one is laid out around.
  int sqlite_code_ = 0;
  std::string message_;
  std::string context_;
};

// A value or the Error that stands in its place. Never dropped unread: a
// failure nobody looks at is a failure reported as success.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
  template <class U>
  requires std::is_assignable_v<Base&, U> Result& operator=(U&& other) {
    Base::operator=(std::forward<U>(other));
    return *this;
  }

  // std::expected's own comparisons, picked over its comparison with a value,
  // which would take a Result for one.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <class U>
  requires(!std::is_same_v<U, Result>) friend bool operator==(const Result& a, const U& b) {
    return static_cast<const Base&>(a) == b;
  }
};

inline std::unexpected<Error> fail(ErrorKind kind, std::string message, std::string context = {}) {
  return std::unexpected(Error(kind, std::move(message), std::move(context)));
}

// The same error with `prefix` put before its sentence (the caller's own words
// for the step that failed).
inline Error prefixed(std::string_view prefix, const Error& error) {
  std::string message(prefix);
  message += error.message();
  Error out(error.kind(), error.code(), std::move(message), error.context());
  if (auto code = error.sqlite_code()) return std::move(out).with_sqlite_code(*code);
  return out;
}

}  // namespace qb

#define QB_CONCAT_INNER(a, b) a##b
#define QB_CONCAT(a, b) QB_CONCAT_INNER(a, b)

// The return keyword is a parameter so that plain functions and coroutines
// share one implementation.
#define QB_TRY_WITH(return_kw, expr)                                                     \
  do {                                                                                   \
    auto&& qb_try_result_ = (expr);                                                      \
    if (!qb_try_result_) return_kw ::std::unexpected(std::move(qb_try_result_).error()); \
  } while (false)

#define QB_ASSIGN_OR_RETURN_WITH(return_kw, tmp, lhs, expr)      \
  auto tmp = (expr);                                             \
  if (!tmp) return_kw ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#define TRY(expr) QB_TRY_WITH(return, expr)
#define CO_TRY(expr) QB_TRY_WITH(co_return, expr)
#define ASSIGN_OR_RETURN(lhs, expr) \
  QB_ASSIGN_OR_RETURN_WITH(return, QB_CONCAT(qb_aor_, __LINE__), lhs, expr)
#define CO_ASSIGN_OR_RETURN(lhs, expr) \
  QB_ASSIGN_OR_RETURN_WITH(co_return, QB_CONCAT(qb_aor_, __LINE__), lhs, expr)
