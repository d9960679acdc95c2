#pragma once
// Decision records: one compact JSON line per notable choice the back end
// makes, {"subtype":...,"ts":...,"type":"quillbark_decision", ...details}, all
// keys in ascending byte order at every depth. Tokens in a `command` text and
// in the texts of an `argv` list are redacted before anything is written.
//
//   record_decision_trace("card_flip", details);            // the application log
//   append_session_decision(log, session_id, "spawn", d);   // the session's own log file
//
// Neither writer ever fails towards its caller: a record that cannot be
// written is lost, and the caller goes on.

#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qb::decision_trace {

inline constexpr std::string_view kDecisionTarget = "quillbark::decision";
inline constexpr std::string_view kDecisionType = "quillbark_decision";

// RFC 3339 in UTC with the offset written "+00:00" and 0, 3, 6 or 9 fraction
// digits, the fewest that hold the time exactly.
std::string format_decision_ts(std::chrono::system_clock::time_point t);

// The record's text, stamped with `now`. Details that are not an object are dropped.
Result<std::string> build_decision_record(std::string_view subtype,
                                          std::optional<std::string_view> session_id,
                                          boost::json::value details,
                                          std::chrono::system_clock::time_point now);
// The same, stamped with the current time.
Result<std::string> build_decision_record(std::string_view subtype,
                                          std::optional<std::string_view> session_id,
                                          boost::json::value details);

// Writes the record (without a session id) as one informational event under
// the target "quillbark::decision", the record text as the whole message.
void record_decision_trace(std::string_view subtype, boost::json::value details);

// A session's own log file behind its lock. Each record is written whole,
// line feed included, while the lock is held, so concurrent writers never
// interleave within a line.
class SessionLog {
 public:
  // Appends to `path`, creating it (and no folder) when missing.
  static Result<std::shared_ptr<SessionLog>> open(const std::filesystem::path& path);
  // "<session id>.log" in "sessions" of the logs folder, the folders made when missing.
  static Result<std::shared_ptr<SessionLog>> open_for_session(std::string_view session_id);

  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Appends `line` and a line feed; a write error loses only this line.
  void append_line(std::string_view line);

 private:
  explicit SessionLog(int fd) : fd_(fd) {}

  std::mutex mutex_;
  int fd_;
};

// Builds the record with the session id and appends it to the session's log.
void append_session_decision(SessionLog& log, std::string_view session_id, std::string_view subtype,
                             boost::json::value details);

}  // namespace qb::decision_trace
