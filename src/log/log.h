#pragma once
// The logging facade every component uses. An event has a level, a target
// naming the emitting component (for example "quillbark_lib::log"), a message
// and named fields. Cheap when filtered out: the macros test the filter before
// they build the message or the fields.

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qb::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// The connection pool logs its connection acquisition under this target; the
// default filter lets only its errors through.
inline constexpr std::string_view kDbPoolAcquireTarget = "quillbark::db::pool::acquire";

struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

// False before logging is initialised and for events the filter drops.
bool enabled(Level level, std::string_view target) noexcept;

// Formats the line on the calling thread and queues it; never waits on I/O.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {}) noexcept;

// A named scope on the current thread: every event logged on this thread while
// the span lives carries "name{field=value ...}:" before its target, outermost
// span first. Spans follow the thread, so a span must not live across a
// co_await.
class Span {
 public:
  explicit Span(std::string_view name, std::initializer_list<Field> fields = {}) noexcept;
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool pushed_ = false;
};

}  // namespace qb::log

#define QB_LOG(level, target, message, ...)                          \
  do {                                                               \
    if (::qb::log::enabled((level), (target)))                       \
      ::qb::log::write((level), (target), (message), {__VA_ARGS__}); \
  } while (false)

#define QB_TRACE(target, message, ...) QB_LOG(::qb::log::Level::Trace, target, message, __VA_ARGS__)
#define QB_DEBUG(target, message, ...) QB_LOG(::qb::log::Level::Debug, target, message, __VA_ARGS__)
#define QB_INFO(target, message, ...) QB_LOG(::qb::log::Level::Info, target, message, __VA_ARGS__)
#define QB_WARN(target, message, ...) QB_LOG(::qb::log::Level::Warn, target, message, __VA_ARGS__)
#define QB_ERROR(target, message, ...) QB_LOG(::qb::log::Level::Error, target, message, __VA_ARGS__)
