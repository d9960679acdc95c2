/*
 * Runs the front end's review commands as coroutines. Each one checks the tool word, resolves the
 * project root, does its file work in a blocking job and turns the outcome into JSON or a refusal
 * with a reason and a sentence. Jobs that change notes run while the project's workspace lock is
 * held; the item read goes without it and also asks git whether the review files are ignored. A
 * trace is recorded only after success.
 */
#include "workspace/review/review_commands.h"

#include <ctime>

#include <boost/json.hpp>

#include "board/board_helpers.h"
#include "core/decision_trace/decision_trace.h"
#include "util/git_cmd/git_runner.h"
#include "util/json/parse.h"
#include "workspace/review/item_wire.h"
#include "workspace/review/note_writes.h"
#include "workspace/review/project_lock.h"
#include "workspace/review/renames.h"

namespace qb::workspace {

namespace {

using namespace std::chrono_literals;

StoreRefusalWire wire(const StoreRefusal& r) {
  return {r.reason, r.sentence};
}

// Also the answer when resolving the root fails for another reason, since the callers drop the
// underlying error.
StoreRefusalWire no_project() {
  return {"failed", "Quillbark could not find the project folder."};
}
StoreRefusalWire no_answer() {
  return wire(failed_refusal());
}

// Text that does not parse becomes a default-constructed value rather than a rejection, so the
// command still counts as successful.
json::Value as_value(const std::string& text) {
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : json::Value();
}

// The time of a new note, whole seconds in UTC.
std::string now_stamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The stamp takes 20 characters plus the terminator, so it fits and strftime cannot leave the
  // buffer undefined.
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// The item read passes its tool word as the decision and leaves tool out; the status command
// passes the new status as the decision and names the tool separately.
void trace(std::string_view subtype, const std::string& project_id, std::string_view decision,
           std::optional<std::string_view> tool = std::nullopt) {
  boost::json::object fields;
  fields["project_id"] = project_id;
  if (tool) fields["tool"] = *tool;
  fields["decision"] = decision;
  decision_trace::record_decision_trace(subtype, std::move(fields));
}

// git's answer whether the review files are ignored: 0 yes, 1 no, else unknown.
rt::Task<std::optional<bool>> review_files_ignored(std::filesystem::path root) {
  // With -q git prints nothing and answers through its exit status alone. Outside a repository it
  // exits with 128, which ends up as unknown below.
  auto command = git::git_command(root, {"check-ignore", "-q", ".quillbark/workspace/"});
  auto out = co_await git::run_git(std::move(command), 30s);
  if (!out) co_return std::nullopt;
  if (out->status == 0) co_return true;
  if (out->status == 1) co_return false;
  co_return std::nullopt;
}

using ItemResult = std::expected<ReviewItem, StoreRefusal>;

// Shared tail of the note commands: the lock, the blocking write, the trace.
template <class Job>
rt::Task<ReviewReply> locked_note_write(std::string project_id, Job job) {
  // The guard lives in this coroutine's frame, so the lock stays held while the coroutine is
  // suspended waiting for the job.
  auto [id, guard] = co_await lock_workspace_project(project_id);
  // There are two layers of failure: the outer Result is empty when the blocking run itself gave
  // no outcome, while the inner expected carries the store's own refusal.
  Result<ItemResult> done = co_await rt::run_blocking(std::move(job));
  // Released before the reply is built, so the next waiter does not wait for the JSON work.
  guard.unlock();
  if (!done) co_return std::unexpected(no_answer());
  if (!*done) co_return std::unexpected(wire(done->error()));
  co_return as_value(item_wire_json(**done));
}

}  // namespace

rt::Task<ReviewReply> workspace_item_read(Registry registry, std::string project_id,
                                          std::string tool, std::string file_id) {
  auto parsed = parse_review_tool(tool);
  if (!parsed) co_return std::unexpected(wire(parsed.error()));
  const ReviewTool review_tool = *parsed;
  auto root = co_await course::resolve_project_root(registry.shared(), project_id);
  if (!root) co_return std::unexpected(no_project());
  // The job owns copies of its inputs because it runs outside this coroutine.
  auto job = [root = *root, review_tool, file_id] {
    return read_code_item_with_renames(root, review_tool, file_id);
  };
  Result<ReadOutcome> read = co_await rt::run_blocking(std::move(job));
  if (!read) co_return std::unexpected(no_answer());
  // Only a failed read rejects. Absent and unreadable items are regular answers and go on to the
  // wire form.
  if (read->kind == ReadKind::Failed) co_return std::unexpected(wire(read->refusal));
  // Asked after the read has succeeded, so a rejected read starts no git process.
  std::optional<bool> ignored = co_await review_files_ignored(*root);
  trace("workspace-item-read", project_id, tool_word(review_tool));
  co_return as_value(item_read_wire_json(*read, ignored));
}

rt::Task<ReviewReply> workspace_note_add(Registry registry, std::string project_id,
                                         std::string tool, std::string file_id, SourceArg source,
                                         NoteInputArg note) {
  auto parsed = parse_review_tool(tool);
  if (!parsed) co_return std::unexpected(wire(parsed.error()));
  const ReviewTool review_tool = *parsed;
  auto root = co_await course::resolve_project_root(registry.shared(), project_id);
  // Rejecting before the lock is requested matters because lock entries are never removed: an
  // unresolved project id must not add one.
  if (!root) co_return std::unexpected(no_project());
  // Written out instead of using locked_note_write, which takes the lock after its job is built;
  // the stamp captured in the job would then date from before the wait.
  auto [id, guard] = co_await lock_workspace_project(project_id);
  // The note's time is taken once the lock is held.
  auto job = [root = *root, review_tool, file_id,
              given = Source{source.kind, source.ref, source.path},
              input = NoteInput{note.target, note.x, note.y, note.time_sec, note.text},
              at = now_stamp()]() -> ItemResult {
    return store_note_add(root, review_tool, file_id, given, input, at);
  };
  Result<ItemResult> done = co_await rt::run_blocking(std::move(job));
  guard.unlock();
  if (!done) co_return std::unexpected(no_answer());
  if (!*done) co_return std::unexpected(wire(done->error()));
  trace("workspace-note-added", project_id, tool_word(review_tool));
  co_return as_value(item_wire_json(**done));
}

rt::Task<ReviewReply> workspace_note_remove(Registry registry, std::string project_id,
                                            std::string tool, std::string file_id,
                                            std::string note_id, std::string expected) {
  auto parsed = parse_review_tool(tool);
  if (!parsed) co_return std::unexpected(wire(parsed.error()));
  const ReviewTool review_tool = *parsed;
  auto root = co_await course::resolve_project_root(registry.shared(), project_id);
  if (!root) co_return std::unexpected(no_project());
  // The caller's expected value goes to the store unchanged, so the comparison happens inside the
  // store's read-modify-write, not here.
  auto job = [root = *root, review_tool, file_id, note_id, expected]() -> ItemResult {
    return store_note_remove(root, review_tool, file_id, note_id, expected);
  };
  ReviewReply reply = co_await locked_note_write(project_id, std::move(job));
  if (reply) trace("workspace-note-removed", project_id, tool_word(review_tool));
  co_return reply;
}

rt::Task<ReviewReply> workspace_note_status(Registry registry, std::string project_id,
                                            std::string tool, std::string file_id,
                                            std::string note_id, std::string fingerprint,
                                            std::string status) {
  auto parsed = parse_review_tool(tool);
  if (!parsed) co_return std::unexpected(wire(parsed.error()));
  const ReviewTool review_tool = *parsed;
  auto root = co_await course::resolve_project_root(registry.shared(), project_id);
  if (!root) co_return std::unexpected(no_project());
  auto job = [root = *root, review_tool, file_id, note_id, fingerprint, status]() -> ItemResult {
    const StoreRefusal not_allowed{"invalid-note", "This change of note status is not allowed."};
    const StoreRefusal changed{
        "changed", "This note changed since you opened the item, so its status was not changed."};
    // The store function allows other moves too, but this command accepts "done" as the only
    // target.
    if (status != "done") return std::unexpected(not_allowed);
    if (!is_safe_item_name(file_id)) return std::unexpected(invalid_id_refusal());
    ReadOutcome read = read_review_item(root, review_tool, file_id);
    if (read.kind == ReadKind::Failed || read.kind == ReadKind::Unreadable) {
      return std::unexpected(read.refusal);
    }
    // A vanished file, a missing note and a different fingerprint all give the same refusal,
    // because in each case the caller's view of the item is out of date.
    if (read.kind == ReadKind::Absent) return std::unexpected(changed);
    const Note* note = nullptr;
    for (const auto& n : read.item->notes) {
      if (n.id == note_id) {
        note = &n;
        break;
      }
    }
    // The fingerprint is compared before the status, so a stale view of a note is reported as
    // changed even if its status would also forbid the move.
    if (note == nullptr || note_fingerprint(*note) != fingerprint) {
      return std::unexpected(changed);
    }
    if (note->status == "new") {
      return std::unexpected(StoreRefusal{"not-sent", "Only a sent note can be marked done."});
    }
    // A note that is already "done" ends here, so repeating the command is refused rather than
    // accepted as a no-op.
    if (note->status != "sent" && note->status != "working") {
      return std::unexpected(not_allowed);
    }
    // The status just read serves as the starting point: a "working" note is submitted as working
    // to done, a "sent" one as sent to done.
    auto written = apply_note_status_changes(root, review_tool, file_id,
                                             {{note_id, fingerprint, note->status, "done"}});
    if (!written) return std::unexpected(std::move(written).error());
    // The lock does not stop other programs, so the note may change between the read above and
    // this write. The store then moves nothing, and that must not pass for success.
    if (written->moved.empty()) return std::unexpected(changed);
    return std::move(written->item);
  };
  ReviewReply reply = co_await locked_note_write(project_id, std::move(job));
  if (reply) trace("workspace-note-status", project_id, status, tool_word(review_tool));
  co_return reply;
}

}  // namespace qb::workspace
