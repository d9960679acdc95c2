/*
 * Lists the commits of one plan by paging through git log, and turns that list into JSON.
 * scoped_log has git pick out commits whose message holds the bracketed id, then keeps those whose
 * subject scope equals it, since git's match may lie in the message body. The number of lines read
 * so far is the next page's skip. A successful scan ends at the fifty-first match, at a short
 * page, or at the scan limit, where one extra run decides whether the list is marked incomplete.
 */
#include "util/git_cmd/scoped_log.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <utility>

#include "util/git_cmd/name_checks.h"
#include "util/process/line_reader.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::git {

namespace {

constexpr std::size_t kMaxRows = 50;

bool full_hash(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && is_hex_id(text);
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Splits at tabs into at most `count` pieces; the last keeps any further tabs.
std::vector<std::string_view> split_tabs(std::string_view line, std::size_t count) {
  // With count 2, "a\tb\tc" gives "a" and "b\tc". Too few tabs give fewer pieces, so the caller
  // must check the size; the pieces are views into `line`.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (parts.size() + 1 < count) {
    const std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) break;
    parts.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  parts.push_back(line.substr(start));
  return parts;
}

}  // namespace

GitRefusal invalid_scope_refusal() {
  return {"invalid-scope", "This plan id cannot be read from git."};
}

rt::Task<ViewGitOutcome> run_log_git(std::filesystem::path folder, std::vector<std::string> args,
                                     std::chrono::milliseconds limit, std::size_t stdout_cap) {
  ViewGitOutcome outcome =
      co_await run_view_git(std::move(folder), std::move(args), limit, stdout_cap);
  // The reason is matched as text, so this test must change along with the code that run_view_git
  // reports. Every other outcome passes through as it is.
  if (auto* refused = std::get_if<view::Refused>(&outcome);
      refused && refused->refusal.reason == "no-git")
    refused->refusal = GitRefusal::git_failed();
  co_return outcome;
}

std::optional<std::string_view> next_nonempty_line(std::string_view text, std::size_t& pos) {
  // For "a\r\n\nb" the first call gives "a" and moves pos to 3, the second skips the empty line
  // and gives "b" with pos at 5, and the third returns nothing. The views point into the caller's
  // text, which must outlive them.
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

rt::Task<ScopedLogRead> scoped_log(std::filesystem::path folder, std::string plan_id,
                                   ScanSettings settings) {
  if (!is_plan_scope(plan_id)) co_return invalid_scope_refusal();
  // The closing bracket keeps 158-04 from matching 158-041, and -F below makes git take the
  // pattern as plain text, not as a regular expression.
  const std::string grep = "--grep=(" + plan_id + ")";
  ScopedLog log;
  std::size_t scanned = 0;
  while (true) {
    // With page 200 and scan limit 450 the runs ask for 200, 200 and 50 commits; then n is 0 and
    // the loop breaks to the probe.
    const std::size_t n = std::min(settings.page, settings.scan_limit - scanned);
    if (n == 0) break;
    std::vector<std::string> args{"log",
                                  "-F",
                                  grep,
                                  "--no-merges",
                                  "--format=%H%x09%h%x09%an%x09%aI%x09%s",
                                  "--skip=" + std::to_string(scanned),
                                  "-n",
                                  std::to_string(n)};
    ViewGitOutcome page =
        co_await run_log_git(folder, std::move(args), settings.limit, settings.stdout_cap);
    if (auto* refused = std::get_if<view::Refused>(&page)) co_return refused->refusal;
    if (std::holds_alternative<view::TooLarge>(page)) co_return GitRefusal::too_large();
    if (std::holds_alternative<view::NotARepository>(page)) co_return NotARepo{};
    std::string text;
    if (auto* out = std::get_if<view::Output>(&page)) text = process::repair_utf8(out->bytes);

    std::size_t lines = 0;
    std::size_t pos = 0;
    while (auto line = next_nonempty_line(text, pos)) {
      ++lines;
      if (log.commits.size() > kMaxRows) continue;  // counted, not parsed
      std::vector<std::string_view> parts = split_tabs(*line, 5);
      // One malformed line fails the whole read. A commit with an empty subject still has five
      // pieces, since the tab before it is printed.
      if (parts.size() < 5 || !full_hash(parts[0]) || !is_hex_id(parts[1]))
        co_return GitRefusal::git_failed();
      if (scope_of_subject(parts[4]) != std::string_view(plan_id)) continue;
      log.commits.push_back(RoundCommit{.sha = std::string(parts[0]),
                                        .short_sha = std::string(parts[1]),
                                        .author = std::string(parts[2]),
                                        .date = std::string(parts[3]),
                                        .subject = std::string(parts[4])});
    }
    // git applies --skip after its --grep filter, so candidates that failed the scope test must
    // count too, or the next page would read some commits twice.
    scanned += lines;
    // The log may grow to 51 matches: the extra one proves that more exist and is then cut off.
    if (log.commits.size() > kMaxRows) {
      log.incomplete = true;
      log.commits.resize(kMaxRows);
      co_return log;
    }
    if (lines < n) co_return log;
  }

  // The scan limit is reached: one more candidate behind it means more may match.
  std::vector<std::string> probe{"log",         "-F",
                                 grep,          "--no-merges",
                                 "--format=%H", "--skip=" + std::to_string(scanned),
                                 "-n",          "1"};
  ViewGitOutcome more =
      co_await run_log_git(folder, std::move(probe), settings.limit, settings.stdout_cap);
  if (auto* refused = std::get_if<view::Refused>(&more)) co_return refused->refusal;
  if (std::holds_alternative<view::TooLarge>(more)) co_return GitRefusal::too_large();
  // The probe's commit is not tested for its scope, so `incomplete` can be set even when nothing
  // further would match.
  if (auto* out = std::get_if<view::Output>(&more)) log.incomplete = !blank(out->bytes);
  co_return log;
}

boost::json::value round_commit_json(const RoundCommit& commit) {
  boost::json::object o;
  o["sha"] = commit.sha;
  o["shortSha"] = commit.short_sha;
  o["author"] = commit.author;
  o["date"] = commit.date;
  o["subject"] = commit.subject;
  return o;
}

boost::json::value scoped_log_json(const ScopedLog& log) {
  boost::json::array commits;
  for (const RoundCommit& c : log.commits) commits.push_back(round_commit_json(c));
  boost::json::object o;
  o["commits"] = std::move(commits);
  o["incomplete"] = log.incomplete;
  return o;
}

}  // namespace qb::git
