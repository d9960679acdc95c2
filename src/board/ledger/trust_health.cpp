/*
 * Answers two read commands over the ledger and saves a markdown file where the user chooses. The
 * trust command finds the newest run_started row and returns the decision rows after it that carry
 * a verdict; the health command pages through rows of the requested types, leaving out those that
 * match a built-in table of bookkeeping shapes. Both go from the pool registry to a leased
 * connection on a blocking thread. Saving checks the size, asks through the dialog, turns the
 * answer into a path, checks that path and then writes, with the dialog and the write also on
 * blocking threads.
 */
#include "board/ledger/trust_health.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "board/ledger/ledger_rows.h"
#include "db/sql_text.h"
#include "log/log.h"
#include "util/json/json.h"

namespace qb::ledger {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::ledger";

constexpr std::string_view kBoundaryPrefix = "resolve run boundary: ";
constexpr std::string_view kClaimsPrefix = "list trust claims: ";
constexpr std::string_view kHealthPrefix = "list health activity: ";

constexpr std::string_view kTooLargeText = "The ledger is too large to save.";
constexpr std::string_view kUnusableLocationText = "The dialog returned an unusable location: ";
constexpr std::string_view kNotFullPathText = "The chosen location is not a full path.";
constexpr std::string_view kNotMarkdownText = "Only a markdown file can be saved there.";
constexpr std::string_view kDialogClosedText = "The save dialog closed unexpectedly.";
constexpr std::string_view kNoDialogText = "The save dialog is not available on this platform.";

// A row matches an entry when its arm, state and case tests all hold, and one matching entry is
// enough to hide it from the health list. A null state accepts any state; the case test asks only
// whether the member is there, not what it says. For example, history-never-advanced at state
// deferred without a case matches no entry, because B4 wants the case present, so that row stays
// visible. The query does not use b_row or note.
constexpr std::string_view kShapesJson = R"([
  {"arm": "turn-provenance", "state": null, "case": "any", "b_row": "B1",
   "note": "Turn provenance rows carry an outcome and never a state, so every state is bookkeeping."},
  {"arm": "history-never-advanced", "state": "committed", "case": "absent", "b_row": "B2",
   "note": "A commit-seam row carries a state and never a case; that tells it from a history-ladder row of the same arm."},
  {"arm": "history-never-advanced", "state": "skipped", "case": "absent", "b_row": "B3",
   "note": "The same writer at state skipped. A refused seam row without a case is a real failure and stays out of this table."},
  {"arm": "history-never-advanced", "state": "deferred", "case": "present", "b_row": "B4",
   "note": "A history-ladder row always writes a case."},
  {"arm": "ordered-integration-defer", "state": "deferred", "case": "any", "b_row": "B4",
   "note": "This writer never writes a case."},
  {"arm": "verification-view-held", "state": "deferred", "case": "any", "b_row": "B4",
   "note": "This writer writes cause, never case."},
  {"arm": "verification-view-held", "state": "repair-intent", "case": "any", "b_row": "B5",
   "note": "A repair intent spends no repair budget and asks nothing of the user."}
])";

// A top-level payload member, or NULL when the payload is not JSON.
std::string member(std::string_view name) {
  // The name is pasted into the SQL text and not bound, so pass only fixed literals, as the
  // callers here do. The json_valid guard is needed because json_extract fails the whole query on
  // malformed text. A member that is JSON null also comes out as SQL NULL.
  return fmt::format(
      "(CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$.{}') END)", name);
}

// The position of a run's start in the ledger. The time alone is not enough, since several rows
// can share it; the rowid settles which of them came later.
struct Boundary {
  std::string recorded_at;
  std::int64_t rowid = 0;
  std::optional<std::string> run_id;
};

// An error means the query failed; an empty optional inside a good result means the project has no
// run_started row yet. Callers have to tell the two apart.
Result<std::optional<Boundary>> read_boundary(db::Connection& conn, std::string_view project_id) {
  const std::string sql = fmt::format(
      "SELECT recorded_at, rowid, {} FROM planning_ledger WHERE project_id = ?1 AND "
      "event_type = ?2 ORDER BY recorded_at DESC, rowid DESC LIMIT 1",
      member("run_id"));
  ASSIGN_OR_RETURN(db::Statement s, conn.prepare(sql));
  TRY(s.bind(1, project_id));
  TRY(s.bind(2, "run_started"));
  ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return std::optional<Boundary>();
  Boundary b{s.column_text(0), s.column_int64(1), std::nullopt};
  // A payload without a run_id leaves the field unset, which keeps it distinct from a run_id that
  // is an empty string.
  if (!s.column_is_null(2)) b.run_id = s.column_text(2);
  return std::optional<Boundary>(std::move(b));
}

// Returns the claims oldest first and without a limit, unlike the health list. A row counts as
// later than the boundary when its time is greater, or when the time is equal and its rowid is
// higher: with the boundary at rowid 40, a decision at the same time is included at rowid 41 and
// left out at rowid 39.
Result<std::vector<LedgerRow>> read_claims(db::Connection& conn, std::string_view project_id,
                                           const Boundary& boundary) {
  // json_type gives 'null' for a verdict that is JSON null and SQL NULL for
  // one that is absent; both are no claim.
  const std::string sql = fmt::format(
      "SELECT {} FROM planning_ledger WHERE project_id = ?1 AND event_type = ?2 "
      "AND COALESCE(CASE WHEN json_valid(payload_json) "
      "THEN json_type(payload_json, '$.verdict') END, 'null') <> 'null' "
      "AND (recorded_at > ?3 OR (recorded_at = ?3 AND rowid > ?4)) "
      "ORDER BY recorded_at ASC, rowid ASC",
      kLedgerColumns);
  ASSIGN_OR_RETURN(db::Statement s, conn.prepare(sql));
  TRY(s.bind(1, project_id));
  TRY(s.bind(2, "decision"));
  // ?3 stands twice in the statement but is one parameter, so this single bind fills both
  // comparisons.
  TRY(s.bind(3, boundary.recorded_at));
  TRY(s.bind(4, boundary.rowid));
  return collect_ledger_rows(s);
}

rt::Task<Result<TrustClaimsEnvelope>> trust_claims_on(db::PoolHandle pool, std::string project_id) {
  // The lambda takes the project id by move because it runs on a blocking thread and must not
  // depend on this coroutine's parameters.
  auto work = [project_id =
                   std::move(project_id)](db::Connection& conn) -> Result<TrustClaimsEnvelope> {
    auto boundary = read_boundary(conn, project_id);
    if (!boundary) return std::unexpected(prefixed(kBoundaryPrefix, boundary.error()));
    TrustClaimsEnvelope envelope;
    // Without a run there is nothing to measure claims against, so the result is a default
    // envelope and not an error; the claims query is skipped.
    if (!*boundary) return envelope;
    auto rows = read_claims(conn, project_id, **boundary);
    if (!rows) return std::unexpected(prefixed(kClaimsPrefix, rows.error()));
    envelope.run_started_at = (*boundary)->recorded_at;
    envelope.run_id = (*boundary)->run_id;
    envelope.rows = std::move(*rows);
    return envelope;
  };
  // The prefix given here covers only a failed lease or open. The two queries add their own inside
  // the lambda, so a message does not get two prefixes.
  co_return co_await on_connection<TrustClaimsEnvelope>(std::move(pool), kBoundaryPrefix,
                                                        std::move(work));
}

Result<std::vector<LedgerRow>> read_health_activity(db::Connection& conn,
                                                    std::string_view project_id,
                                                    const std::vector<std::string>& event_types,
                                                    std::int64_t limit, std::int64_t offset) {
  const auto& shapes = health_bookkeeping_shapes();
  const std::string arm = member("arm");
  const std::string state = member("state");
  const std::string case_member = member("case");

  // Placeholder numbers are handed out while the text is built. ?1 is the project and the types
  // start at ?2, so with three types the shapes begin at ?5. The table's seven arms and six states
  // then use ?5 to ?17, leaving ?18 for the limit and ?19 for the offset.
  std::size_t next = 2 + event_types.size();
  std::string conditions;
  for (const auto& shape : shapes) {
    if (!conditions.empty()) conditions += " OR ";
    std::string state_test = "1 = 1";
    // The arm takes its number before the state, and a shape without a state takes only one. The
    // bind loop below walks the same table in the same order; change both together or values land
    // in the wrong test.
    std::string arm_test = fmt::format("{} = ?{}", arm, next++);
    if (shape.state) state_test = fmt::format("{} = ?{}", state, next++);
    // Only "present" and "absent" add a condition; any other text leaves the case unchecked.
    // Neither form uses a placeholder.
    std::string case_test = "1 = 1";
    if (shape.case_test == "present") case_test = case_member + " IS NOT NULL";
    if (shape.case_test == "absent") case_test = case_member + " IS NULL";
    conditions += fmt::format("({} AND {} AND {})", arm_test, state_test, case_test);
  }
  // COALESCE keeps rows that the shapes cannot judge. For a payload that is not JSON, the arm
  // comparisons are NULL, so the whole OR is NULL and NOT NULL would drop the row; turning it into
  // 0 makes the test true and the row is listed.
  const std::string sql = fmt::format(
      "SELECT {} FROM planning_ledger WHERE project_id = ?1 AND event_type IN ({}) "
      "AND NOT COALESCE(({}), 0) "
      "ORDER BY recorded_at DESC, rowid DESC LIMIT ?{} OFFSET ?{}",
      kLedgerColumns, db::numbered_placeholders(2, event_types.size()), conditions, next, next + 1);

  ASSIGN_OR_RETURN(db::Statement s, conn.prepare(sql));
  int index = 1;
  TRY(s.bind(index++, project_id));
  for (const auto& type : event_types) TRY(s.bind(index++, type));
  for (const auto& shape : shapes) {
    TRY(s.bind(index++, shape.arm));
    if (shape.state) TRY(s.bind(index++, *shape.state));
  }
  TRY(s.bind(index++, limit));
  TRY(s.bind(index++, offset));
  return collect_ledger_rows(s);
}

rt::Task<Result<std::vector<LedgerRow>>> health_activity_on(db::PoolHandle pool,
                                                            std::string project_id,
                                                            std::vector<std::string> event_types,
                                                            std::int64_t limit,
                                                            std::int64_t offset) {
  auto work = [project_id = std::move(project_id), event_types = std::move(event_types), limit,
               offset](db::Connection& conn) -> Result<std::vector<LedgerRow>> {
    auto rows = read_health_activity(conn, project_id, event_types, limit, offset);
    if (!rows) return std::unexpected(prefixed(kHealthPrefix, rows.error()));
    return rows;
  };
  co_return co_await on_connection<std::vector<LedgerRow>>(std::move(pool), kHealthPrefix,
                                                           std::move(work));
}

// Accepts only well-formed UTF-8: the lead byte sets the length, the following bytes must be
// continuation bytes, and the decoded value is checked afterwards. Empty text passes.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest value allowed for the length rejects overlong forms: C0 AF decodes to 0x2F,
    // which is below 0x80 and belongs in one byte. Surrogates and values above 0x10FFFF are
    // refused as well.
    const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A plain path is taken as it is; a URI must be a local file URI.
Result<std::filesystem::path> location_to_path(const std::string& location) {
  // This has to come first, because front() below needs at least one character.
  if (location.empty())
    return fail(ErrorKind::InvalidInput, fmt::format("{}it is empty", kUnusableLocationText));
  auto uri = boost::urls::parse_uri(location);
  // Text that does not parse as a URI, such as notes.md, is passed on as a path; being relative,
  // it is turned down later by check_markdown_path.
  if (location.front() == '/' || !uri) return std::filesystem::path(location);
  if (!ascii_iequals(uri->scheme(), "file"))
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}the scheme {} is not a file", kUnusableLocationText,
                            std::string(uri->scheme())));
  const std::string host = uri->host();
  if (!host.empty() && host != "localhost")
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}the host {} is not this computer", kUnusableLocationText, host));
  return std::filesystem::path(std::string(uri->path()));
}

Result<void> check_size(const std::string& contents) {
  if (contents.size() > kMaxMarkdownBytes)
    return fail(ErrorKind::InvalidInput, std::string(kTooLargeText));
  return {};
}

Result<void> check_markdown_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail(ErrorKind::InvalidInput, std::string(kNotFullPathText));
  const std::string ext = path.extension().native();
  // A length below 2 covers both a name without an extension and one that ends in a bare dot. The
  // substr below relies on it to drop the dot and leave at least one character, so report.MD is
  // compared as MD and accepted.
  if (ext.size() < 2 || !valid_utf8(ext))
    return fail(ErrorKind::InvalidInput, std::string(kNotMarkdownText));
  const std::string_view bare = std::string_view(ext).substr(1);
  if (!ascii_iequals(bare, "md") && !ascii_iequals(bare, "markdown"))
    return fail(ErrorKind::InvalidInput, std::string(kNotMarkdownText));
  return {};
}

// The write's own failure, as text, or none when the file holds the contents.
std::optional<std::string> write_file(const std::filesystem::path& path,
                                      const std::string& contents) {
  auto failed = [&](int err) {
    return fmt::format("write {}: {}", path.native(), std::generic_category().message(err));
  };
  // Opening in this mode creates the file or discards what it held before.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return failed(errno);
  const std::size_t written = std::fwrite(contents.data(), 1, contents.size(), f);
  // errno is saved at once, because the fclose on the failure path may overwrite it before the
  // message is made.
  const int write_err = errno;
  if (written != contents.size()) {
    std::fclose(f);
    return failed(write_err);
  }
  // Buffered data may reach the file only on closing, so a full disk can show up here even though
  // fwrite reported the full count.
  if (std::fclose(f) != 0) return failed(errno);
  return std::nullopt;
}

}  // namespace

// Bad JSON and JSON of the wrong form give the same Internal error, so callers have a single
// failure to handle.
Result<std::vector<BookkeepingShape>> parse_bookkeeping_shapes(std::string_view json_text) {
  auto value = json::parse(json_text);
  if (!value) return fail(ErrorKind::Internal, std::string(kShapesInvalidText));
  auto shapes = json::from_value<std::vector<BookkeepingShape>>(*value);
  if (!shapes) return fail(ErrorKind::Internal, std::string(kShapesInvalidText));
  return shapes;
}

const std::vector<BookkeepingShape>& health_bookkeeping_shapes() {
  // The table is part of the build; one that does not parse is a build fault.
  static const std::vector<BookkeepingShape> shapes = [] {
    auto parsed = parse_bookkeeping_shapes(kShapesJson);
    if (!parsed) throw std::logic_error(std::string(kShapesInvalidText));
    return std::move(*parsed);
  }();
  return shapes;
}

rt::Task<Result<TrustClaimsEnvelope>> ledger_trust_claims(Registry registry,
                                                          std::string project_id) {
  const ReadCommandDiag diag("ledger_trust_claims", project_id);
  // The lambda captures by reference, which works because this coroutine's frame stays alive while
  // it is suspended on the await below. The project id is copied into the task, so `op` could be
  // called again.
  auto op = [&](db::PoolHandle pool) { return trust_claims_on(std::move(pool), project_id); };
  Result<TrustClaimsEnvelope> envelope = co_await db::with_app_db_pool(*registry, std::move(op));
  diag.finish(envelope.has_value());
  co_return envelope;
}

rt::Task<Result<std::vector<LedgerRow>>> ledger_list_health_activity(
    Registry registry, std::string project_id, std::vector<std::string> event_types,
    std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  const ReadCommandDiag diag("ledger_list_health_activity", project_id);
  Result<std::vector<LedgerRow>> rows;
  // With no types there is nothing to ask for, so no pool is needed. `rows` then still holds its
  // default, a successful empty list, and the diagnostic is finished as a success.
  if (!event_types.empty()) {
    auto op = [&](db::PoolHandle pool) {
      return health_activity_on(std::move(pool), project_id, event_types,
                                limit.value_or(kLedgerListDefaultLimit), offset.value_or(0));
    };
    rows = co_await db::with_app_db_pool(*registry, std::move(op));
  }
  diag.finish(rows.has_value());
  co_return rows;
}

// Returns the path written, or an empty optional when the user picks no location; the latter is a
// success and not an error. The size is checked before the dialog opens, so the user is not asked
// to place contents that cannot be saved.
rt::Task<Result<std::optional<std::string>>> health_save_markdown(cmd::AppHandle app,
                                                                  std::string contents,
                                                                  std::string suggested_name) {
  CO_TRY(check_size(contents));
  std::shared_ptr<SaveFileDialog> dialog = app.state().get<SaveFileDialog>();
  if (!dialog) co_return fail(ErrorKind::Unavailable, std::string(kNoDialogText));

  // The dialog's answer travels as a plain value so that a failure of the
  // blocking work itself stays apart from the user's choice.
  struct Picked {
    std::optional<std::string> location;
  };
  // The job holds its own reference to the dialog, which keeps it alive on the blocking thread
  // while the user decides.
  auto ask = [dialog, request = SaveFileDialog::Request{
                          "Markdown", {"md", "markdown"}, std::move(suggested_name)}]() {
    return Picked{dialog->pick(request)};
  };
  Result<Picked> picked = co_await rt::run_blocking(std::move(ask));
  if (!picked) {
    QB_WARN(kTarget, "health_save_markdown: the save dialog task did not complete",
            {"error", picked.error().message()});
    co_return fail(ErrorKind::Internal, std::string(kDialogClosedText));
  }
  if (!picked->location) co_return std::optional<std::string>();

  CO_ASSIGN_OR_RETURN(std::filesystem::path path, location_to_path(*picked->location));
  CO_TRY(check_size(contents));
  // Checked after the conversion, so a plain path and a file URI meet the same rules.
  CO_TRY(check_markdown_path(path));

  struct Written {
    std::optional<std::string> error;
  };
  // The contents are moved because nothing needs them afterwards; the path is copied because it is
  // returned at the end.
  auto write = [path, contents = std::move(contents)]() {
    return Written{write_file(path, contents)};
  };
  Result<Written> written = co_await rt::run_blocking(std::move(write));
  // A failure of the task itself is reported as Internal, while a failure reported by the write
  // inside it becomes Io with the operating system's message.
  if (!written)
    co_return fail(ErrorKind::Internal,
                   fmt::format("save task panicked: {}", written.error().message()));
  if (written->error) co_return fail(ErrorKind::Io, *written->error);
  co_return std::optional<std::string>(path.native());
}

}  // namespace qb::ledger
