/*
 * Runs short git reads in a folder and turns their output into plain structs or JSON. The project
 * calls first look up the registered folder through the database pool, then start one git process
 * under a time limit and an output cap, and hand its bytes to a parser that works on text alone.
 * Lookup errors go back to the caller, while git trouble becomes an empty list, a null, an unset
 * value or an unknown status. The parsers and status_summary need no database, and no state is
 * kept between calls.
 */
#include "history/git/project_views.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <memory>
#include <utility>

#include "history/root_owner/root_owner.h"
#include "util/git_cmd/git_runner.h"
#include "util/git_cmd/name_checks.h"
#include "util/git_cmd/status_readers.h"
#include "util/process/line_reader.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::git_views {

namespace {

namespace fs = std::filesystem;

// Time limit for a git run started by the project calls; status_summary takes its limit from the
// caller instead.
constexpr auto kLimit = std::chrono::seconds(30);
constexpr std::uint32_t kMostRecent = 50;
// First letters accepted as the start of a name-status record; parse_commit_detail stops reading
// changes at anything else.
constexpr std::string_view kChangeLetters = "ABCDMRTUX";
// Output caps: a read past its cap answers like a failed one.
constexpr std::size_t kRecentCap = 1 << 20;
// Larger than the log cap because one commit can carry a long message and a long list of changed
// files.
constexpr std::size_t kDetailCap = 4 << 20;
constexpr std::size_t kOriginCap = 64 << 10;
constexpr std::size_t kStderrCap = 64 << 10;

// The result is a view into `text`, so it must not outlive it; blank or empty input gives an empty
// view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// Splits at LF and drops one CR before it. The piece after the last LF counts too, so "a\n" gives
// "a" and "", and empty text gives one empty line. The views point into `text`.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (true) {
    const std::size_t lf = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) return lines;
    pos = lf + 1;
  }
}

// The project's registered folder. A project without a row is `none`; every
// other failure keeps its text.
rt::Task<Result<std::optional<fs::path>>> project_repo_folder(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id,
    std::string_view job) {
  if (!registry) co_return fail(ErrorKind::Unavailable, "quillbark.db connection not initialized");
  // The lambda holds its own copy of the id, so it does not depend on this coroutine's parameter.
  auto lookup = [project_id](db::PoolHandle pool) {
    return worktree::project_registered_path(std::move(pool), project_id);
  };
  auto found = co_await db::acquire_db_conn_with_backoff(registry, project_id, std::string(job),
                                                         lookup);
  if (!found) {
    // A missing row is told from other failures only by how the message begins. Rewording that
    // message at its source would turn the empty answer into an error.
    if (found.error().message().starts_with("project not found"))
      co_return std::optional<fs::path>();
    co_return std::unexpected(std::move(found).error());
  }
  co_return std::optional<fs::path>(std::move(*found));
}

// A run that ended by itself within its cap; none when git could not run,
// timed out or printed more than `cap` bytes.
rt::Task<std::optional<git::GitOutput>> run_capped(process::Command command,
                                                   std::chrono::milliseconds limit,
                                                   std::size_t cap) {
  // Only the Completed alternative carries output. The other outcomes are folded into none, so
  // callers cannot tell a timeout from a passed cap.
  git::CappedRun run = co_await git::run_git_capped(std::move(command), limit, cap, kStderrCap);
  if (auto* done = std::get_if<git::capped::Completed>(&run)) co_return std::move(done->output);
  co_return std::nullopt;
}

// One git run in the folder; none when it could not run, timed out, passed
// its cap or failed.
rt::Task<std::optional<std::string>> git_output(fs::path folder, std::vector<std::string> args,
                                                std::size_t cap) {
  process::Command command = git::git_command(folder, std::move(args));
  auto ran = co_await run_capped(std::move(command), kLimit, cap);
  if (!ran || !ran->success()) co_return std::nullopt;
  // Repaired here because the text ends up in JSON strings, while git may print bytes that are not
  // valid UTF-8.
  co_return process::repair_utf8(ran->stdout_bytes);
}

}  // namespace

// Cuts each line at its first three tabs and takes the remainder as the subject. The subject comes
// last so that tabs inside it survive: "id, tab, Ann, tab, date, tab, fix, tab, x" keeps "fix,
// tab, x" as the message.
std::vector<RecentCommit> parse_recent_commits(std::string_view text) {
  std::vector<RecentCommit> out;
  for (std::string_view line : lines_of(text)) {
    std::string_view parts[3];
    std::size_t start = 0;
    bool whole = true;
    for (auto& part : parts) {
      const std::size_t tab = line.find('\t', start);
      // Fewer than three tabs means the line is no full record. This also drops the single empty
      // line that lines_of gives for empty output.
      if (tab == std::string_view::npos) {
        whole = false;
        break;
      }
      part = line.substr(start, tab - start);
      start = tab + 1;
    }
    if (!whole) continue;
    out.push_back(RecentCommit{.sha = std::string(parts[0]),
                               .message = std::string(line.substr(start)),
                               .author = std::string(parts[1]),
                               .ts = std::string(parts[2])});
  }
  return out;
}

// Splits on NUL while the bytes are still raw and repairs each part afterwards, so repair cannot
// move a boundary. Fewer than four NULs means the header is incomplete and gives none.
std::optional<CommitDetail> parse_commit_detail(std::string_view bytes) {
  std::string_view head[4];
  std::size_t start = 0;
  for (auto& part : head) {
    const std::size_t nul = bytes.find('\0', start);
    if (nul == std::string_view::npos) return std::nullopt;
    part = bytes.substr(start, nul - start);
    start = nul + 1;
  }
  // Only a commit's own record starts with its full name: git prints an
  // annotated tag's header before the commit it names.
  if ((head[0].size() != 40 && head[0].size() != 64) || !git::is_hex_id(head[0]))
    return std::nullopt;
  CommitDetail detail{.sha = process::repair_utf8(head[0]),
                      .author = process::repair_utf8(head[1]),
                      .ts = process::repair_utf8(head[2])};
  // Kept in a named string because the views from lines_of point into it.
  const std::string message = process::repair_utf8(head[3]);
  std::vector<std::string_view> lines = lines_of(message);
  // A message ending in a line break yields one empty last line. Only that one is removed, and
  // joining with LF below also turns CRLF into LF.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) detail.message += '\n';
    detail.message += lines[i];
  }

  const std::string rest = process::repair_utf8(bytes.substr(start));
  std::vector<std::string_view> pieces;
  // The bound is inclusive so that a final NUL, which puts `from` at the end, still reads one last
  // empty piece and leaves by the break.
  for (std::size_t from = 0; from <= rest.size();) {
    const std::size_t nul = rest.find('\0', from);
    std::string_view piece = std::string_view(rest).substr(
        from, nul == std::string::npos ? std::string::npos : nul - from);
    // Line breaks can stand between the header and the first record. Without this strip the first
    // status would begin with a line break and end the change list at once.
    while (!piece.empty() && (piece.front() == '\n' || piece.front() == '\r'))
      piece.remove_prefix(1);
    if (!piece.empty()) pieces.push_back(piece);
    if (nul == std::string::npos) break;
    from = nul + 1;
  }
  // Walks status and path pieces together. With R100, old.txt, new.txt, M, a.c the first step
  // takes index 2 as the path and moves `i` there, so the next round starts at M. A status whose
  // path is missing ends the list, keeping the changes read so far. Reading front() is allowed
  // because empty pieces were dropped above.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view status = pieces[i];
    if (kChangeLetters.find(status.front()) == std::string_view::npos) break;
    const bool two_paths = status.front() == 'R' || status.front() == 'C';
    const std::size_t last = i + (two_paths ? 2 : 1);
    if (last >= pieces.size()) break;
    const std::string_view path = trim(pieces[last]);
    if (path.empty()) break;
    detail.changes.push_back(CommitChange{.status = std::string(status), .path = std::string(path)});
    i = last;
  }
  return detail;
}

std::optional<std::string> github_slug_of_url(std::string_view url) {
  static constexpr std::string_view kForms[] = {"git@github.com:", "ssh://git@github.com/",
                                                "https://github.com/", "http://github.com/"};
  std::string_view rest = trim(url);
  if (rest.empty()) return std::nullopt;
  bool matched = false;
  for (std::string_view form : kForms) {
    if (rest.starts_with(form)) {
      rest.remove_prefix(form.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  if (rest.ends_with(".git")) rest.remove_suffix(4);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // Without a slash the owner is the whole rest and the name stays empty, which the check below
  // refuses.
  const std::size_t slash = rest.find('/');
  const std::string_view owner = trim(rest.substr(0, slash));
  const std::string_view name =
      slash == std::string_view::npos ? std::string_view() : trim(rest.substr(slash + 1));
  // A slash is not in the allowed set, so a longer path such as "a/b/c" fails on the name "b/c"
  // and gives none.
  auto allowed = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_';
    });
  };
  if (!allowed(owner) || !allowed(name)) return std::nullopt;
  return std::string(owner) + "/" + std::string(name);
}

// Separates three endings: no usable run is unknown, a folder outside a repository is clean with
// zero changes, and a successful run is clean exactly when no entry was counted.
rt::Task<StatusSummary> status_summary(fs::path folder, std::chrono::milliseconds limit,
                                       std::size_t stdout_cap) {
  std::vector<std::string> args{"status", "--porcelain", "-z"};
  process::Command command = git::git_command(folder, std::move(args));
  // Without this git status may take the index lock to write back refreshed file data, which would
  // change the repository and could collide with another git command.
  git::set_env(command, "GIT_OPTIONAL_LOCKS", "0");
  auto ran = co_await run_capped(std::move(command), limit, stdout_cap);
  StatusSummary summary;
  if (!ran) {
    summary.unknown = true;
    co_return summary;
  }
  if (!ran->success()) {
    // A folder without a repository has nothing to report; any other failure
    // leaves the state unknown.
    if (ran->stderr_bytes.find("not a git repository") == std::string::npos) {
      summary.unknown = true;
      co_return summary;
    }
    summary.clean = true;
    co_return summary;
  }
  std::uint32_t changes = 0;
  for (const git::PorcelainEntry& entry : git::parse_porcelain_z(ran->stdout_bytes))
    if (entry.code != 'I') ++changes;
  // The narrow counter is filled before the summary, so `clean` and `change_count` come from the
  // same number.
  summary.change_count = changes;
  summary.clean = changes == 0;
  co_return summary;
}

// The "unknown" key is present only when true. A reader must check it before trusting "clean",
// which is false in that case too.
json::Value status_summary_json(const StatusSummary& summary) {
  boost::json::object o;
  o["clean"] = summary.clean;
  o["changeCount"] = summary.change_count;
  if (summary.unknown) o["unknown"] = true;
  return o;
}

// A project without a row, a folder where git fails, and a repository without commits give an
// empty array. Only a failed folder lookup is an error.
rt::Task<Result<json::Value>> project_recent_commits(cmd::State<db::PoolRegistry> db,
                                                     std::string project_id,
                                                     std::uint32_t limit) {
  auto folder = co_await project_repo_folder(db.shared(), project_id, "project_recent_commits");
  if (!folder) co_return std::unexpected(std::move(folder).error());
  boost::json::array list;
  if (*folder) {
    // A limit of 0 becomes 1 and 500 becomes 50.
    const std::uint32_t count = std::clamp<std::uint32_t>(limit, 1, kMostRecent);
    // The field order must match parse_recent_commits, with the free-text subject last.
    std::vector<std::string> args{"log", "--pretty=format:%H%x09%an%x09%aI%x09%s", "-n",
                                  std::to_string(count)};
    auto text = co_await git_output(**folder, std::move(args), kRecentCap);
    if (text) {
      for (const RecentCommit& c : parse_recent_commits(*text)) {
        boost::json::object o;
        o["sha"] = c.sha;
        o["message"] = c.message;
        o["author"] = c.author;
        o["ts"] = c.ts;
        list.push_back(std::move(o));
      }
    }
  }
  co_return boost::json::value(std::move(list));
}

// Answers null for an unknown project, an id that is not hexadecimal, a failed run or output that
// is not a commit's record.
rt::Task<Result<json::Value>> project_commit_detail(cmd::State<db::PoolRegistry> db,
                                                    std::string project_id, std::string sha) {
  auto folder = co_await project_repo_folder(db.shared(), project_id, "project_commit_detail");
  if (!folder) co_return std::unexpected(std::move(folder).error());
  // The id comes from the caller and goes onto git's command line, so options such as "--all" and
  // revision names such as "HEAD" are turned away first.
  if (!*folder || !git::is_hex_id(sha)) co_return boost::json::value(nullptr);
  // The closing "--" makes git read the id as a revision and not as a path. The NULs in the format
  // are the ones parse_commit_detail counts.
  std::vector<std::string> args{"show", "-z", "--name-status",
                                "--format=%H%x00%an%x00%aI%x00%B%x00", sha, "--"};
  process::Command command = git::git_command(**folder, std::move(args));
  // Uses run_capped and not git_output, since the parser needs the raw bytes and repairs them
  // itself.
  auto ran = co_await run_capped(std::move(command), kLimit, kDetailCap);
  if (!ran || !ran->success()) co_return boost::json::value(nullptr);
  auto detail = parse_commit_detail(ran->stdout_bytes);
  if (!detail) co_return boost::json::value(nullptr);
  boost::json::array changes;
  for (const CommitChange& c : detail->changes) {
    boost::json::object o;
    o["status"] = c.status;
    o["path"] = c.path;
    changes.push_back(std::move(o));
  }
  boost::json::object o;
  o["sha"] = detail->sha;
  o["author"] = detail->author;
  o["ts"] = detail->ts;
  o["message"] = detail->message;
  o["changes"] = std::move(changes);
  co_return boost::json::value(std::move(o));
}

// A missing "origin", a failed run and an address outside GitHub all give an unset value; the
// error side is left to the folder lookup.
rt::Task<Result<std::optional<std::string>>> project_origin_github_slug(
    cmd::State<db::PoolRegistry> db, std::string project_id) {
  auto folder =
      co_await project_repo_folder(db.shared(), project_id, "project_origin_github_slug");
  if (!folder) co_return std::unexpected(std::move(folder).error());
  if (!*folder) co_return std::optional<std::string>();
  std::vector<std::string> args{"remote", "get-url", "origin"};
  auto text = co_await git_output(**folder, std::move(args), kOriginCap);
  if (!text) co_return std::optional<std::string>();
  co_return github_slug_of_url(*text);
}

// Does its own lookup in place of project_repo_folder, so a project without a row is an error here
// and not an empty answer.
rt::Task<Result<json::Value>> project_git_status(cmd::State<db::PoolRegistry> db,
                                                 std::string project_id) {
  std::shared_ptr<const db::PoolRegistry> registry = db.shared();
  if (!registry) co_return fail(ErrorKind::Unavailable, "quillbark.db connection not initialized");
  auto lookup = [project_id](db::PoolHandle pool) {
    return worktree::project_registered_path(std::move(pool), project_id);
  };
  auto folder =
      co_await db::acquire_db_conn_with_backoff(registry, project_id, "project_git_status", lookup);
  if (!folder) co_return std::unexpected(std::move(folder).error());
  StatusSummary summary = co_await status_summary(std::move(*folder), kLimit);
  co_return status_summary_json(summary);
}

}  // namespace qb::git_views
