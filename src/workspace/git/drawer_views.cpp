/*
 * Answers the git drawer's history, branch and status requests as JSON. A request turns the
 * project id into a folder, runs its read, and sorts the outcome into a refusal, a
 * not-a-repository record or data to report. History and branch output go through the parsers
 * here, which return nothing when the text does not fit, and the request then answers git_failed.
 * Once the folder is found, a trace record is written just before the reply; it holds counts and
 * flags, not commit text or branch names.
 */
#include "workspace/git/drawer_views.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <charconv>
#include <chrono>
#include <utility>

#include "core/decision_trace/decision_trace.h"
#include "history/root_owner/root_owner.h"
#include "util/git_cmd/drawer_status.h"
#include "util/git_cmd/name_checks.h"
#include "util/process/line_reader.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::workspace_git {

namespace {

namespace fs = std::filesystem;
using git::GitRefusal;

constexpr std::size_t kViewCap = 1 << 20;
constexpr std::size_t kStatusCap = 4 << 20;
constexpr auto kLimit = std::chrono::seconds(30);
// Must stay equal to the "-n" value in workspace_git_history: parse_history_records fails the
// whole read on a 31st row, so raising only the git argument would turn long histories into
// errors.
constexpr std::size_t kHistoryRows = 30;

constexpr std::string_view kHistorySubtype = "workspace-git-history";
constexpr std::string_view kBranchesSubtype = "workspace-git-branches";
constexpr std::string_view kStatusSubtype = "workspace-git-status";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// Keeps empty pieces, so n separators give n + 1 pieces: "a,,b" split at ',' gives "a", "" and
// "b", and an empty text gives one empty piece. The field count in parse_history_records depends
// on this. The pieces are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Git writes a full object id as 40 hex digits for SHA-1 and 64 for SHA-256.
bool full_hash(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && git::is_hex_id(text);
}

std::string_view upstream_kind(const git::Upstream& upstream) {
  switch (upstream.kind) {
    case git::Upstream::Kind::Ahead:
      return "ahead";
    case git::Upstream::Kind::NoUpstream:
      return "noUpstream";
    case git::Upstream::Kind::Failed:
      break;
  }
  return "failed";
}

boost::json::value history_json(const std::vector<GitCommitRow>& rows, bool no_commits) {
  boost::json::array commits;
  for (const GitCommitRow& row : rows) {
    boost::json::object o;
    o["hash"] = row.hash;
    o["shortHash"] = row.short_hash;
    o["subject"] = row.subject;
    o["author"] = row.author;
    o["time"] = row.time;
    boost::json::array names;
    for (const std::string& name : row.co_authors) names.emplace_back(name);
    o["coAuthors"] = std::move(names);
    commits.push_back(std::move(o));
  }
  boost::json::object out;
  out["commits"] = std::move(commits);
  out["noCommits"] = no_commits;
  return out;
}

}  // namespace

GitRefusal no_project_refusal() {
  return {"no-project", "Quillbark could not find the project folder."};
}

rt::Task<std::expected<fs::path, GitRefusal>> resolve_drawer_folder(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id) {
  if (!registry) co_return std::unexpected(no_project_refusal());
  // The lookup keeps its own copy of the id and does not use it up, because a retry may call it
  // again.
  auto lookup = [project_id](db::PoolHandle pool) {
    return worktree::project_registered_path(std::move(pool), project_id);
  };
  auto found =
      co_await db::acquire_db_conn_with_backoff(registry, project_id, "git drawer", lookup);
  if (!found) co_return std::unexpected(no_project_refusal());
  co_return std::move(*found);
}

void record_view_trace(std::string_view subtype, std::string_view project_id,
                       std::string_view decision, boost::json::value detail) {
  boost::json::object payload;
  payload["project_id"] = project_id;
  payload["decision"] = decision;
  payload["detail"] = std::move(detail);
  decision_trace::record_decision_trace(subtype, std::move(payload));
}

std::string_view view_failure_word(std::string_view reason) {
  return reason == "no-git" ? "no-git" : "failed";
}

std::string co_author_name(std::string_view value) {
  // Without a "<" the find gives npos and substr keeps the whole value. "Ann Lee <...>" gives "Ann
  // Lee"; a value that starts with "<" gives an empty name, which parse_history_records drops.
  const std::size_t lt = value.find('<');
  return std::string(trim(value.substr(0, lt)));
}

std::optional<std::vector<GitCommitRow>> parse_history_records(std::string_view bytes) {
  // The pieces below are views into this repaired copy, so it must live until the rows have copied
  // their strings.
  const std::string text = process::repair_utf8(bytes);
  std::vector<GitCommitRow> rows;
  for (std::string_view record : split(text, '\0')) {
    while (!record.empty() && record.front() == '\n') record.remove_prefix(1);
    if (record.empty()) continue;
    std::vector<std::string_view> fields = split(record, '\x1f');
    // Empty fields are kept by the split, so a commit without co-authors still has six. A
    // separator byte inside a subject gives seven and fails the read instead of shifting the
    // author into the wrong field.
    if (fields.size() != 6 || !full_hash(fields[0]) || !git::is_hex_id(fields[1]))
      return std::nullopt;
    GitCommitRow row{.hash = std::string(fields[0]),
                     .short_hash = std::string(fields[1]),
                     .subject = std::string(fields[2]),
                     .author = std::string(fields[3])};
    const std::string_view time = fields[4];
    // from_chars stops at the first character that is not part of the number. Comparing end with
    // the end of the field turns down "1700000000x", which would otherwise pass as 1700000000.
    const auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), row.time);
    if (ec != std::errc() || end != time.data() + time.size() || time.empty())
      return std::nullopt;
    // Co-authors are joined by 0x1E within the last field. A commit without them has one empty
    // piece here, whose empty name is left out.
    for (std::string_view piece : split(fields[5], '\x1e')) {
      std::string name = co_author_name(piece);
      if (!name.empty()) row.co_authors.push_back(std::move(name));
    }
    rows.push_back(std::move(row));
    if (rows.size() > kHistoryRows) return std::nullopt;
  }
  return rows;
}

// A line is a mark, a tab and a name; the mark "*" makes the branch current. Git allows no control
// characters in a ref name, so the first tab ends the mark. Empty text gives an empty list, not a
// failure, since its one empty line is skipped.
std::optional<std::vector<GitBranch>> parse_branch_lines(std::string_view text) {
  std::vector<GitBranch> branches;
  for (std::string_view line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    const std::string_view mark = line.substr(0, tab);
    const std::string_view name = line.substr(tab + 1);
    if (mark != "*" && mark != " " && !mark.empty()) return std::nullopt;
    if (name.empty()) return std::nullopt;
    branches.push_back(GitBranch{.name = std::string(name), .current = mark == "*"});
  }
  return branches;
}

rt::Task<ViewReply> workspace_git_history(cmd::State<db::PoolRegistry> db,
                                          std::string project_id) {
  auto folder = co_await resolve_drawer_folder(db.shared(), project_id);
  if (!folder) co_return std::unexpected(folder.error());
  // The fields must keep the order and separators that parse_history_records expects. valueonly
  // drops the trailer key, and separator=%x1e puts several co-authors in one field. The closing
  // "--" makes git take HEAD as a revision even where a file has that name.
  std::vector<std::string> args{
      "log", "-n", "30", "-z",
      "--format=%H%x1f%h%x1f%s%x1f%an%x1f%ct%x1f%(trailers:key=Co-Authored-By,valueonly,"
      "separator=%x1e)",
      "HEAD", "--"};
  git::ViewGitOutcome read = co_await git::run_view_git(*folder, std::move(args), kLimit, kViewCap);
  std::optional<GitRefusal> refused;
  if (auto* r = std::get_if<git::view::Refused>(&read)) refused = r->refusal;
  if (std::holds_alternative<git::view::TooLarge>(read)) refused = GitRefusal::too_large();
  if (refused) {
    boost::json::object detail;
    detail["no_git"] = refused->reason == "no-git";
    record_view_trace(kHistorySubtype, project_id, "failed", std::move(detail));
    co_return std::unexpected(std::move(*refused));
  }
  // History traces this case as a "read" with a flag, whereas branches and status use the decision
  // "not-a-repo"; a reader of the trace has to know both.
  if (std::holds_alternative<git::view::NotARepository>(read)) {
    boost::json::object detail;
    detail["not_a_repo"] = true;
    record_view_trace(kHistorySubtype, project_id, "read", std::move(detail));
    co_return git::not_a_repo_json();
  }
  std::vector<GitCommitRow> rows;
  // A repository without commits is a success: rows stays empty and the reply has noCommits set.
  const bool no_commits = std::holds_alternative<git::view::NoCommits>(read);
  if (auto* out = std::get_if<git::view::Output>(&read)) {
    auto parsed = parse_history_records(out->bytes);
    if (!parsed) {
      boost::json::object detail;
      detail["no_git"] = false;
      record_view_trace(kHistorySubtype, project_id, "failed", std::move(detail));
      co_return std::unexpected(GitRefusal::git_failed());
    }
    rows = std::move(*parsed);
  }
  std::int64_t co_authored = 0;
  // Counts commits with at least one co-author, not the co-authors: one commit with three and one
  // with none give 1.
  for (const GitCommitRow& row : rows) co_authored += row.co_authors.empty() ? 0 : 1;
  boost::json::object detail;
  detail["commits"] = rows.size();
  detail["no_commits"] = no_commits;
  detail["co_authored"] = co_authored;
  record_view_trace(kHistorySubtype, project_id, "read", std::move(detail));
  co_return history_json(rows, no_commits);
}

rt::Task<ViewReply> workspace_git_branches(cmd::State<db::PoolRegistry> db,
                                           std::string project_id) {
  auto folder = co_await resolve_drawer_folder(db.shared(), project_id);
  if (!folder) co_return std::unexpected(folder.error());
  std::vector<std::string> args{"for-each-ref", "--format=%(HEAD)%09%(refname:short)",
                                "refs/heads/"};
  git::ViewGitOutcome read = co_await git::run_view_git(*folder, std::move(args), kLimit, kViewCap);
  std::optional<GitRefusal> refused;
  if (auto* r = std::get_if<git::view::Refused>(&read)) refused = r->refusal;
  if (std::holds_alternative<git::view::TooLarge>(read)) refused = GitRefusal::too_large();
  std::optional<std::vector<GitBranch>> branches;
  if (!refused && std::holds_alternative<git::view::NotARepository>(read)) {
    record_view_trace(kBranchesSubtype, project_id, "not-a-repo", nullptr);
    co_return git::not_a_repo_json();
  }
  if (!refused) {
    std::string text;
    // Without Output, as for NoCommits, text stays empty and the answer is an empty list.
    if (auto* out = std::get_if<git::view::Output>(&read)) text = process::repair_utf8(out->bytes);
    branches = parse_branch_lines(text);
    // A parse failure becomes a refusal here, so the block below traces and answers it like a
    // failed read.
    if (!branches) refused = GitRefusal::git_failed();
  }
  if (refused) {
    record_view_trace(kBranchesSubtype, project_id, view_failure_word(refused->reason), nullptr);
    co_return std::unexpected(std::move(*refused));
  }
  boost::json::array list;
  bool current = false;
  for (const GitBranch& branch : *branches) {
    boost::json::object o;
    o["name"] = branch.name;
    o["current"] = branch.current;
    // Stays false when no branch is checked out, as with a detached HEAD.
    current = current || branch.current;
    list.push_back(std::move(o));
  }
  boost::json::object detail;
  detail["branches"] = branches->size();
  detail["current"] = current;
  record_view_trace(kBranchesSubtype, project_id, "read", std::move(detail));
  boost::json::object out;
  out["branches"] = std::move(list);
  co_return out;
}

rt::Task<ViewReply> workspace_git_status(cmd::State<db::PoolRegistry> db,
                                         std::string project_id) {
  auto folder = co_await resolve_drawer_folder(db.shared(), project_id);
  if (!folder) co_return std::unexpected(folder.error());
  git::DrawerStatus read = co_await git::read_git_status(*folder, kStatusCap, kLimit);
  if (auto* refused = std::get_if<GitRefusal>(&read)) {
    record_view_trace(kStatusSubtype, project_id, view_failure_word(refused->reason), nullptr);
    co_return std::unexpected(std::move(*refused));
  }
  if (std::holds_alternative<git::NotARepo>(read)) {
    record_view_trace(kStatusSubtype, project_id, "not-a-repo", nullptr);
    co_return git::not_a_repo_json();
  }
  // The other two cases have returned above, so std::get finds GitStatusRead; a further
  // alternative must be handled before this line, or std::get throws.
  const auto& status = std::get<git::GitStatusRead>(read);
  std::int64_t planning = 0;
  for (const git::GitEntry& entry : status.entries) planning += entry.planning ? 1 : 0;
  // "behind" is null, not 0, unless the upstream kind is Ahead, so the trace can tell "not behind"
  // from "not known".
  boost::json::object detail;
  detail["entries"] = status.entries.size();
  detail["planning"] = planning;
  detail["upstream"] = upstream_kind(status.upstream);
  if (status.upstream.kind == git::Upstream::Kind::Ahead)
    detail["behind"] = status.upstream.behind;
  else
    detail["behind"] = nullptr;
  detail["numstat"] = status.numstat_ok;
  detail["operation"] = git::operation_name(status.operation);
  record_view_trace(kStatusSubtype, project_id, "read", std::move(detail));
  co_return git::drawer_status_json(status);
}

}  // namespace qb::workspace_git
