/*
 * Turns a subtype, a time and the caller's details into one line of key-sorted JSON and hands it
 * to the application log or to a session's own file. Both paths go through build_decision_record,
 * which redacts the details before merging them and serializes last. A SessionLog owns one file
 * descriptor from open until its destructor, and its mutex is held across the whole write loop of
 * a line.
 */
#include "core/decision_trace/decision_trace.h"

#include "util/text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/debug_quote.h"
#include "util/json/write.h"
#include "util/redact/redact.h"

namespace qb::decision_trace {

namespace {

namespace fs = std::filesystem;

// Only `command` and the texts of an `argv` list are cleaned; every other
// value, and anything nested deeper, is copied as given.
void clean_details(boost::json::object& details) {
  if (auto* command = details.if_contains("command"); command && command->is_string()) {
    // This refers into the value assigned below, which works because the redacted copy is complete
    // before the assignment replaces the old string.
    const auto& text = command->get_string();
    *command =
        boost::json::string(redact::redact_secrets(std::string_view(text.data(), text.size())));
  }
  if (auto* argv = details.if_contains("argv"); argv && argv->is_array()) {
    for (auto& element : argv->get_array()) {
      if (!element.is_string()) continue;
      const auto& text = element.get_string();
      element =
          boost::json::string(redact::redact_secrets(std::string_view(text.data(), text.size())));
    }
  }
}

// A session id names a file: it must be one plain name.
bool plain_file_name(std::string_view id) {
  // The id plus ".log" stays within 132 bytes. With '/' and '.' excluded below, an id can neither
  // add a path component nor be "..".
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string format_decision_ts(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder, and one
  // second is borrowed. At -500,000,000 ns, secs 0 and frac -500,000,000 become -1 and
  // 500,000,000, printed as 1969-12-31T23:59:59.500+00:00.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  // Rounding down keeps the time of day non-negative: second -1 belongs to day -1, with 86,399
  // seconds left, which is 23:59:59.
  auto day = floor<days>(sys_seconds(seconds(secs)));
  year_month_day ymd(day);
  hh_mm_ss hms(sys_seconds(seconds(secs)) - day);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The widest unit that divides the fraction wins: 250,000,000 ns gives ".250", 250,000 gives
  // ".000250" and 1 gives ".000000001". A whole second gets no fraction.
  if (frac != 0) {
    if (frac % 1'000'000 == 0)
      out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      out += fmt::format(".{:06}", frac / 1'000);
    else
      out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

Result<std::string> build_decision_record(std::string_view subtype,
                                          std::optional<std::string_view> session_id,
                                          boost::json::value details,
                                          std::chrono::system_clock::time_point now) {
  boost::json::object record;
  record["type"] = kDecisionType;
  record["subtype"] = subtype;
  record["ts"] = format_decision_ts(now);
  if (session_id) record["session_id"] = *session_id;
  if (auto* object = details.if_object()) {
    // Must run before the loop, which moves the values out of the details and into the record.
    clean_details(*object);
    // Details go in last, so a detail named like one of the fields set above replaces that field's
    // value.
    for (auto& [key, value] : *object) record.insert_or_assign(key, std::move(value));
  }
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.value(boost::json::value(std::move(record)), json::KeyOrder::Sorted);
  return out;
}

Result<std::string> build_decision_record(std::string_view subtype,
                                          std::optional<std::string_view> session_id,
                                          boost::json::value details) {
  return build_decision_record(subtype, session_id, std::move(details),
                               std::chrono::system_clock::now());
}

void record_decision_trace(std::string_view subtype, boost::json::value details) {
  // Checked first so that a disabled target costs no redaction or serializing.
  if (!log::enabled(log::Level::Info, kDecisionTarget)) return;
  auto record = build_decision_record(subtype, std::nullopt, std::move(details));
  if (!record) return;
  log::write(log::Level::Info, kDecisionTarget, *record);
}

Result<std::shared_ptr<SessionLog>> SessionLog::open(const fs::path& path) {
  // O_APPEND puts each write at the current end of the file, even when another descriptor has
  // extended it. O_NOFOLLOW refuses a symbolic link as the last path component, O_CLOEXEC keeps
  // the descriptor out of programs started later, and the mode matters only when the file is
  // created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return fail(ErrorKind::Io, fmt::format("open {}: {}", path.string(), errno_text(errno)));
  // The constructor is private, which rules out make_shared. From here the object owns the
  // descriptor.
  return std::shared_ptr<SessionLog>(new SessionLog(fd));
}

Result<std::shared_ptr<SessionLog>> SessionLog::open_for_session(std::string_view session_id) {
  // Tested before any folder is made, so a refused id leaves nothing on disk.
  if (!plain_file_name(session_id))
    return fail(ErrorKind::InvalidInput,
                "session id " + debug_quoted(session_id) + " cannot name a log file");
  ASSIGN_OR_RETURN(fs::path logs, platform::logs_dir());
  fs::path folder = logs / "sessions";
  std::error_code ec;
  // A folder that already exists is not an error here, so ec is set only when the folder can't be
  // had.
  fs::create_directories(folder, ec);
  if (ec)
    return fail(ErrorKind::Io, fmt::format("create_dir_all {}: {}", folder.string(), ec.message()));
  return open(folder / (std::string(session_id) + ".log"));
}

SessionLog::~SessionLog() {
  ::close(fd_);
}

void SessionLog::append_line(std::string_view line) {
  // Line and line feed are joined before locking, which keeps the copy outside the lock and lets a
  // single write carry both.
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  // A write may accept only part of the bytes: if 6 of 10 go out, done becomes 6 and the next call
  // offers the remaining 4.
  while (done < whole.size()) {
    ssize_t n = ::write(fd_, whole.data() + done, whole.size() - done);
    // An interrupted call wrote nothing, so it is repeated from the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost; the session goes on
    done += static_cast<std::size_t>(n);
  }
}

void append_session_decision(SessionLog& log, std::string_view session_id, std::string_view subtype,
                             boost::json::value details) {
  // Unlike record_decision_trace, this path doesn't consult the log level.
  auto record = build_decision_record(subtype, session_id, std::move(details));
  if (!record) return;
  log.append_line(*record);
}

}  // namespace qb::decision_trace
