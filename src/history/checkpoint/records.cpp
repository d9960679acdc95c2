/*
 * Stores the JSON records that accompany each checkpoint, and moves them through their states. A
 * write serialises the record, stages the bytes under a temporary name beside the target and then
 * renames it into place; a read gives nothing for a missing file and an error for a damaged one.
 * While a turn runs, its details wait in a process-wide map under the session id, and the caller
 * that takes them out passes them to finish_turn_records. Records still Started from an earlier
 * run are picked up by mark_interrupted_turn_records, which depends on stamps that sort as text in
 * time order.
 */
#include "history/checkpoint/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "util/json/json.h"
#include "util/text.h"

namespace qb::time_machine {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::time_machine::checkpoint";
constexpr int kRenameAttempts = 8;

// Atomic, so threads staging records at the same moment draw different numbers and never share a
// temporary name.
std::atomic<std::uint64_t> g_file_counter{0};

// The mutex guards entries, and both functions that touch the map hold it throughout. std::less<>
// lets a string_view be looked up without building a string.
struct PendingMap {
  std::mutex mutex;
  std::map<std::string, PendingTurnFinish, std::less<>> entries;
};

PendingMap& pending_map() {
  static PendingMap map;
  return map;
}

// Returns success only once the bytes are flushed, so the rename that follows cannot put a name on
// contents still waiting in memory. Mode 0600 keeps a new file readable by its owner alone.
Result<void> write_fully(const fs::path& tmp, std::string_view bytes) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ErrorKind::Io, errno_text(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may accept fewer bytes than asked: if 100 of 130 go out, the next round starts at
    // offset 100 with 30 left. An interrupted call wrote nothing and is simply repeated.
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(ErrorKind::Io, errno_text(err));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(ErrorKind::Io, errno_text(err));
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (::close(fd) != 0) return fail(ErrorKind::Io, errno_text(errno));
  return {};
}

// Returns void so that finish_turn_records can log and leave in a single return statement.
void log_finish_failure(std::string_view session_id, std::string_view error) {
  QB_WARN(kTarget, "turn record: finish write failed", {"session_id", session_id},
          {"error", error});
}

// Tells a missing file (success holding an empty optional) from one that exists but cannot be read
// (an error). An empty file gives an empty string, not the empty optional.
Result<std::optional<std::string>> read_text(const fs::path& path) {
  auto failed = [&](int err) {
    return fail(ErrorKind::Io, fmt::format("read record {}: {}", path.string(), errno_text(err)));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failed(errno);
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// Three outcomes: a record, nothing when there is no file, or an error whose text names the path,
// whether reading or parsing failed.
template <class R>
Result<std::optional<R>> read_record(const fs::path& path) {
  ASSIGN_OR_RETURN(auto text, read_text(path));
  if (!text) return std::optional<R>();
  auto record = json::read<R>(*text);
  if (!record)
    return fail(ErrorKind::InvalidInput,
                fmt::format("read record {}: {}", path.string(), record.error().message()));
  return std::optional<R>(std::move(*record));
}

template <class R>
Result<void> write_record(const fs::path& path, const R& record) {
  std::string bytes;
  bytes.reserve(128);
  bytes = json::to_string(record);
  return write_record_atomically(path, bytes);
}

}  // namespace

fs::path turn_record_path(const fs::path& checkpoint_root, std::string_view project_id,
                          std::uint64_t seq) {
  return checkpoint_root / project_id / fmt::format("turn-{}.json", seq);
}

fs::path checkpoint_record_path(const fs::path& checkpoint_root, std::string_view project_id,
                                std::uint64_t seq) {
  return checkpoint_root / project_id / fmt::format("checkpoint-{}.json", seq);
}

std::uint64_t next_file_counter() {
  return g_file_counter.fetch_add(1);
}

// Fields have a fixed width, 9 ms being written as "009", so comparing two stamps as strings also
// compares their times. mark_interrupted_turn_records relies on this.
std::string now_rfc3339_millis() {
  auto now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  auto millis = (now - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", seconds, millis);
}

// Leaves the target untouched; only place() changes it.
Result<StagedRecord> stage_record(const fs::path& path, std::string_view bytes) {
  if (!path.has_filename())
    return fail(ErrorKind::InvalidInput,
                fmt::format("record path {} has no file name", path.string()));
  fs::path tmp = path;
  // For turn-7.json, process 4242 and counter 3 this gives turn-7.json.4242.3.tmp. Staying in the
  // target's folder keeps the rename within one file system, and the .tmp ending makes the
  // start-up scan pass over leftovers.
  tmp.replace_filename(
      fmt::format("{}.{}.{}.tmp", path.filename().string(), ::getpid(), next_file_counter()));
  if (auto wrote = write_fully(tmp, bytes); !wrote) {
    std::error_code ignored;
    // A failed write may leave part of a file, and no StagedRecord exists yet to remove it.
    fs::remove(tmp, ignored);
    return fail(ErrorKind::Io, fmt::format("write {}: {}", tmp.string(), wrote.error().message()));
  }
  return StagedRecord(std::move(tmp), path);
}

// An empty tmp_ means the file was placed or ownership moved to another StagedRecord, so there is
// nothing to remove.
StagedRecord::~StagedRecord() {
  if (tmp_.empty()) return;
  std::error_code ignored;
  fs::remove(tmp_, ignored);
}

// Tries up to eight times, doubling the wait from 10 ms: seven pauses, 1270 ms in all, on the
// calling thread. After a failure tmp_ is still set, so the destructor removes the temporary file.
Result<void> StagedRecord::place() {
  auto pause = std::chrono::milliseconds(10);
  for (int attempt = 1;; ++attempt) {
    if (::rename(tmp_.c_str(), path_.c_str()) == 0) {
      // From here on the temporary name no longer exists; clearing it disarms the destructor.
      tmp_.clear();
      return {};
    }
    int err = errno;
    // Another program holding the target open refuses the replacement for a moment.
    bool denied = err == EACCES || err == EPERM || err == EBUSY;
    if (!denied || attempt == kRenameAttempts)
      return fail(ErrorKind::Io, fmt::format("rename {} over {}: {}", tmp_.string(), path_.string(),
                                             errno_text(err)));
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

Result<void> write_record_atomically(const fs::path& path, std::string_view bytes) {
  ASSIGN_OR_RETURN(StagedRecord staged, stage_record(path, bytes));
  return staged.place();
}

Result<StagedRecord> stage_turn_record(const fs::path& path, const TurnRecord& record) {
  return stage_record(path, json::to_string(record));
}

Result<StagedRecord> stage_checkpoint_record(const fs::path& path, const CheckpointRecord& record) {
  return stage_record(path, json::to_string(record));
}

Result<void> write_turn_record(const fs::path& path, const TurnRecord& record) {
  return write_record(path, record);
}

Result<void> write_checkpoint_record(const fs::path& path, const CheckpointRecord& record) {
  return write_record(path, record);
}

Result<std::optional<TurnRecord>> read_turn_record(const fs::path& checkpoint_root,
                                                   std::string_view project_id, std::uint64_t seq) {
  return read_record<TurnRecord>(turn_record_path(checkpoint_root, project_id, seq));
}

Result<std::optional<CheckpointRecord>> read_checkpoint_record(const fs::path& checkpoint_root,
                                                               std::string_view project_id,
                                                               std::uint64_t seq) {
  return read_record<CheckpointRecord>(checkpoint_record_path(checkpoint_root, project_id, seq));
}

// Both records get the same stamp. A missing record is passed over silently, and one already
// Interrupted keeps its state as a Finished one does. An error on the turn record returns before
// the checkpoint record is touched.
void finish_turn_records(const PendingTurnFinish& turn, std::string_view session_id) {
  const std::string finished_at = now_rfc3339_millis();

  auto turn_record = read_turn_record(turn.checkpoint_root, turn.project_id, turn.seq);
  if (!turn_record) return log_finish_failure(session_id, turn_record.error().message());
  if (auto& record = *turn_record; record && record->state == RecordState::Started) {
    record->state = RecordState::Finished;
    record->finished_at = finished_at;
    auto wrote = write_turn_record(
        turn_record_path(turn.checkpoint_root, turn.project_id, turn.seq), *record);
    if (!wrote) return log_finish_failure(session_id, wrote.error().message());
  }

  auto checkpoint = read_checkpoint_record(turn.checkpoint_root, turn.project_id, turn.seq);
  if (!checkpoint) return log_finish_failure(session_id, checkpoint.error().message());
  if (auto& record = *checkpoint; record && record->state == RecordState::Started) {
    record->state = RecordState::Finished;
    record->finished_at = finished_at;
    auto wrote = write_checkpoint_record(
        checkpoint_record_path(turn.checkpoint_root, turn.project_id, turn.seq), *record);
    if (!wrote) log_finish_failure(session_id, wrote.error().message());
  }
}

std::size_t mark_interrupted_turn_records(const fs::path& checkpoint_root,
                                          std::string_view started_before) {
  const std::string now = now_rfc3339_millis();
  std::size_t marked = 0;
  std::error_code ec;
  // The error_code overloads keep this from throwing: a checkpoint root that does not exist yet
  // ends the loop at once and the result is 0.
  for (fs::directory_iterator project(checkpoint_root, ec), end; !ec && project != end;
       project.increment(ec)) {
    if (!project->is_directory(ec)) continue;
    std::error_code inner;
    for (fs::directory_iterator file(project->path(), inner); !inner && file != end;
         file.increment(inner)) {
      const std::string name = file->path().filename().string();
      const bool turn = name.starts_with("turn-");
      if ((!turn && !name.starts_with("checkpoint-")) || !name.ends_with(".json")) continue;
      // Shared by both record types; true only when the new state reached the disk. Rewriting a
      // file may make the running directory scan meet it again, but by then it is Interrupted, so
      // no turn is counted twice.
      const auto mark = [&]<class R>(Result<std::optional<R>> read, auto write) {
        if (!read || !*read) return false;
        R& record = **read;
        // A text comparison of stamps. A record started exactly at started_before counts as this
        // run's and is left alone.
        if (record.state != RecordState::Started || record.started_at >= started_before)
          return false;
        record.state = RecordState::Interrupted;
        record.finished_at = now;
        if (auto wrote = write(file->path(), record); !wrote) {
          QB_WARN(kTarget, "an interrupted turn's record could not be marked",
                  {"error", wrote.error().message()});
          return false;
        }
        return true;
      };
      if (turn)
        marked += mark(read_record<TurnRecord>(file->path()), write_turn_record) ? 1 : 0;
      else
        mark(read_record<CheckpointRecord>(file->path()), write_checkpoint_record);
    }
  }
  return marked;
}

void register_pending_turn_finish(std::string session_id, PendingTurnFinish turn) {
  auto& map = pending_map();
  std::lock_guard lock(map.mutex);
  map.entries.insert_or_assign(std::move(session_id), std::move(turn));
}

// Finds and erases under one lock, so of two callers ending the same session only one gets the
// turn.
std::optional<PendingTurnFinish> take_pending_turn_finish(std::string_view session_id) {
  auto& map = pending_map();
  std::lock_guard lock(map.mutex);
  auto it = map.entries.find(session_id);
  if (it == map.entries.end()) return std::nullopt;
  PendingTurnFinish turn = std::move(it->second);
  map.entries.erase(it);
  return turn;
}

}  // namespace qb::time_machine
