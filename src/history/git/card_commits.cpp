/*
 * Answers which commit each card's anchor ref points at, as one JSON value. project_card_commits
 * looks up the project's folder in the database and hands it to card_commits_in, which lists the
 * anchor refs with one git run and reads all their commits with a second. The two outputs are
 * parsed as views into the text git_text returned, then joined by object id, so that text and the
 * anchors must outlive the records. What stops the whole answer becomes the status "unavailable";
 * a single unreadable commit only makes its own entry null.
 */
#include "history/git/card_commits.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <limits>
#include <unordered_set>
#include <utility>

#include "history/root_owner/root_owner.h"
#include "util/git_cmd/git_runner.h"
#include "util/git_cmd/name_checks.h"
#include "util/process/line_reader.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::git_views {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAnchorNamespace = "refs/quillbark/card-anchors/";
constexpr auto kLimit = std::chrono::seconds(30);
// 8 << 20 is 8388608 bytes for the log output, and 64 << 10 is 65536 for standard error. A log
// past its cap makes the whole answer unavailable.
constexpr std::size_t kLogCap = 8 << 20;
constexpr std::size_t kStderrCap = 64 << 10;

// The result is a view into `text`, so it lives only as long as the caller's buffer. Text of
// nothing but white space gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

boost::json::value reply(std::string_view status, boost::json::array commits,
                         std::uint32_t unavailable) {
  boost::json::object o;
  o["status"] = status;
  o["commits"] = std::move(commits);
  o["unavailableCount"] = unavailable;
  return o;
}

boost::json::value unavailable_reply() { return reply("unavailable", {}, 0); }

struct GitText {
  std::string text;
  bool cut = false;  // past the cap: the whole lines before it
};

// One capped git run; none when git could not run, timed out or failed, and
// when it passed the cap unless `keep_lines` asks for the lines before it.
rt::Task<std::optional<GitText>> git_text(fs::path folder, std::vector<std::string> args,
                                          std::size_t cap, bool keep_lines) {
  process::Command command = git::git_command(folder, std::move(args));
  git::CappedRun run = co_await git::run_git_capped(std::move(command), kLimit, cap, kStderrCap);
  if (auto* done = std::get_if<git::capped::Completed>(&run)) {
    if (!done->output.success()) co_return std::nullopt;
    co_return GitText{.text = process::repair_utf8(done->output.stdout_bytes)};
  }
  auto* big = std::get_if<git::capped::TooLarge>(&run);
  if (!big || !keep_lines) co_return std::nullopt;
  // The cap can fall in the middle of a line, so everything after the last line feed goes:
  // "aa\nbb" keeps "aa\n". With no line feed at all the text becomes empty, yet `cut` is still
  // set.
  const std::size_t lf = big->bytes.rfind('\n');
  big->bytes.resize(lf == std::string::npos ? 0 : lf + 1);
  co_return GitText{.text = process::repair_utf8(big->bytes), .cut = true};
}

struct LogRecord {
  std::string_view name;
  std::string_view date;
  std::string_view body;
  std::string_view subject;
};

}  // namespace

// Splits each line at its first space into object and ref, and takes what follows the namespace as
// the card id: refs/quillbark/card-anchors/c7 gives c7, and a further slash stays part of the id.
// The hex check matters beyond parsing, because card_commits_in passes these objects to git log as
// arguments. Duplicates stay and the order of the listing is kept.
std::vector<CardAnchor> parse_card_anchor_refs(std::string_view listing) {
  std::vector<CardAnchor> anchors;
  std::size_t pos = 0;
  while (pos < listing.size()) {
    const std::size_t lf = listing.find('\n', pos);
    const std::string_view line = trim(listing.substr(
        pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos));
    pos = lf == std::string_view::npos ? listing.size() : lf + 1;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view object = line.substr(0, space);
    const std::string_view ref = line.substr(space + 1);
    if (!ref.starts_with(kAnchorNamespace)) continue;
    const std::string_view card = ref.substr(kAnchorNamespace.size());
    if (object.empty() || card.empty() || !git::is_hex_id(object)) continue;
    anchors.push_back(CardAnchor{.object = std::string(object), .card_id = std::string(card)});
  }
  return anchors;
}

// Looks for the first "Cards: " line, takes off an ending such as " (+3 more)", and splits the
// rest at each comma followed by a space. A body without the line gives an empty list with
// `elided` false, the same as a line that names nothing.
CardsTrailer read_cards_trailer(std::string_view body) {
  CardsTrailer out;
  std::size_t pos = 0;
  std::optional<std::string_view> found;
  while (pos < body.size()) {
    const std::size_t lf = body.find('\n', pos);
    std::string_view line =
        body.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? body.size() : lf + 1;
    // A body with CRLF line ends would otherwise leave a carriage return behind " more)", and the
    // exact comparison below would miss the ending.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("Cards: ")) {
      found = line.substr(7);
      break;
    }
  }
  if (!found) return out;
  std::string_view value = *found;
  value.remove_prefix(std::min(value.find_first_not_of(" \t\v\f"), value.size()));
  std::string_view listed = value;
  // For "a, b (+3 more)" the mark is at 4, the tail is "3 more)" and one digit is counted; the
  // remaining " more)" matches, so "a, b" is left to split and `elided` is set. Without a digit or
  // with other text after it, the value is split whole.
  const std::size_t mark = value.rfind(" (+");
  if (mark != std::string_view::npos) {
    std::string_view tail = value.substr(mark + 3);
    std::size_t digits = 0;
    while (digits < tail.size() && tail[digits] >= '0' && tail[digits] <= '9') ++digits;
    if (digits > 0 && tail.substr(digits) == " more)") {
      listed = value.substr(0, mark);
      out.elided = true;
    }
  }
  std::size_t start = 0;
  while (true) {
    // The separator is both characters, so "a,b" is one id while "a, b" is two. Empty pieces are
    // dropped: "a, , b" gives a and b.
    const std::size_t sep = listed.find(", ", start);
    const std::string_view piece = trim(listed.substr(
        start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (!piece.empty()) out.card_ids.emplace_back(piece);
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  return out;
}

rt::Task<json::Value> card_commits_in(std::optional<std::string> folder,
                                      std::size_t listing_cap) {
  if (!folder) co_return unavailable_reply();
  std::vector<std::string> list_args{"for-each-ref", "--format=%(objectname) %(refname)",
                                     std::string(kAnchorNamespace)};
  auto listing = co_await git_text(*folder, std::move(list_args), listing_cap, true);
  if (!listing) co_return unavailable_reply();
  std::vector<CardAnchor> anchors = parse_card_anchor_refs(listing->text);
  // A cut listing answers only when its whole lines hold the first 500 anchors.
  if (listing->cut && anchors.size() < kMostAnchors) co_return unavailable_reply();
  std::string_view status = "ok";
  // 501 anchors in a complete listing become 500 and "truncated", while exactly 500 stay "ok". A
  // cut listing reaches this point only with at least 500, so resize never adds empty anchors.
  if (anchors.size() > kMostAnchors || listing->cut) {
    anchors.resize(kMostAnchors);
    status = "truncated";
  }
  // Without this return git log would get no revision and fall back to HEAD, a commit no anchor
  // named.
  if (anchors.empty()) co_return reply(status, {}, 0);

  std::vector<std::string> log_args{"log", "--no-walk", "--ignore-missing", "-z",
                                    "--pretty=format:%H%x1f%aI%x1f%b%x1f%s"};
  // Several cards may share one commit, so each id is passed to git once. The set holds views into
  // the anchors' strings, which is why `anchors` must not change while it is in use.
  std::unordered_set<std::string_view> named;
  for (const CardAnchor& anchor : anchors)
    if (named.insert(anchor.object).second) log_args.push_back(anchor.object);
  log_args.emplace_back("--");
  // No partial text is accepted here: records end at NUL and bodies hold line feeds, so a cut at
  // the last line feed could leave half a record.
  auto log = co_await git_text(*folder, std::move(log_args), kLogCap, false);
  if (!log) co_return unavailable_reply();

  std::vector<LogRecord> records;
  std::string_view text = log->text;
  std::size_t pos = 0;
  // The position after the last record is set to size + 1, which ends the loop. A NUL at the very
  // end still leads to one more, empty record, which is skipped.
  while (pos <= text.size()) {
    const std::size_t nul = text.find('\0', pos);
    const std::string_view record =
        text.substr(pos, nul == std::string_view::npos ? std::string_view::npos : nul - pos);
    pos = nul == std::string_view::npos ? text.size() + 1 : nul + 1;
    if (trim(record).empty()) continue;
    std::string_view parts[4];
    std::size_t from = 0;
    std::size_t count = 0;
    // Three unit separators give id, date and body; the fourth part takes all that remains, so a
    // separator inside the subject does not split it. A record with fewer than three is left out,
    // and its anchors then count as unavailable.
    for (; count < 4; ++count) {
      if (count == 3) {
        parts[3] = record.substr(from);
        ++count;
        break;
      }
      const std::size_t us = record.find('\x1f', from);
      if (us == std::string_view::npos) break;
      parts[count] = record.substr(from, us - from);
      from = us + 1;
    }
    if (count < 4) continue;
    records.push_back(LogRecord{.name = trim(parts[0]),
                                .date = trim(parts[1]),
                                .body = parts[2],
                                .subject = parts[3]});
  }

  boost::json::array commits;
  std::uint32_t unavailable = 0;
  // Each anchor gets its own entry in listing order, even when two cards share a commit.
  // --ignore-missing makes git pass over objects it lacks, so such an anchor finds no record here
  // and gets a null commit.
  for (const CardAnchor& anchor : anchors) {
    boost::json::object c;
    c["cardId"] = anchor.card_id;
    c["sha"] = anchor.object;
    const LogRecord* match = nullptr;
    for (const LogRecord& record : records) {
      if (record.name == anchor.object) {
        match = &record;
        break;
      }
    }
    if (!match) {
      c["commit"] = nullptr;
      if (unavailable < std::numeric_limits<std::uint32_t>::max()) ++unavailable;
    } else {
      CardsTrailer trailer = read_cards_trailer(match->body);
      boost::json::array ids;
      for (const std::string& id : trailer.card_ids) ids.emplace_back(id);
      boost::json::object meta;
      meta["subject"] = match->subject;
      meta["authorDate"] = match->date;
      meta["cardIds"] = std::move(ids);
      meta["cardIdsElided"] = trailer.elided;
      c["commit"] = std::move(meta);
    }
    commits.push_back(std::move(c));
  }
  co_return reply(status, std::move(commits), unavailable);
}

rt::Task<Result<json::Value>> project_card_commits(cmd::State<db::PoolRegistry> db,
                                           std::string project_id) {
  std::shared_ptr<const db::PoolRegistry> registry = db.shared();
  std::optional<std::string> folder;
  if (registry) {
    auto lookup = [project_id](db::PoolHandle pool) {
      return worktree::project_registered_path(std::move(pool), project_id);
    };
    auto found = co_await db::acquire_db_conn_with_backoff(registry, project_id,
                                                           "project_card_commits", lookup);
    // A failed lookup is not reported as an error: `folder` stays empty and card_commits_in
    // answers "unavailable", as it does without a registry.
    if (found) folder = found->string();
  }
  json::Value answer = co_await card_commits_in(std::move(folder));
  co_return answer;
}

}  // namespace qb::git_views
