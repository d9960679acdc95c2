/*
 * Turns the result of a commit seam pass into a ledger row and reads the newest such row back, so
 * that uncommitted paths travel from one pass to the next. The round trip holds because the
 * payload writer and the row parser agree on the keys arm, carried, path and hash. Content hashes
 * and card refs go through git, and hashes are matched to paths by position alone. A failed read,
 * hash or ref update becomes a warning with an empty or smaller result, not an error for the
 * caller.
 */
#include "agents/landing/seam_records.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cctype>

#include "agents/landing/authored_commit.h"
#include "agents/orchestration/project_reads.h"
#include "board/ledger/planning_ledger.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "util/git_cmd/status_readers.h"
#include "util/json/parse.h"
#include "util/json/write.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::landing {

namespace {

constexpr std::string_view kTarget = "quillbark::landing::seam";
// The limit counts rows of both requested event types together. When the newest fifty hold neither
// a seam carry nor a run start, the read ends with an empty carry.
constexpr std::int64_t kCarryRowLimit = 50;

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// The carry of one row, or none when the row carries no seam carry.
std::optional<std::vector<SeamCarryEntry>> carry_of_row(const ledger::LedgerRow& row) {
  auto value = json::parse(row.payload_json);
  if (!value || !value->is_object()) return std::nullopt;
  const boost::json::object& payload = value->as_object();
  const auto* arm = payload.if_contains("arm");
  if (!arm || !arm->is_string() || arm->as_string() != kSeamArm) return std::nullopt;
  // An empty array still counts as a carry. A pass that left nothing behind thus ends the search
  // in read_seam_carry, and paths from an older row do not come back.
  const auto* carried = payload.if_contains("carried");
  if (!carried || !carried->is_array()) return std::nullopt;
  std::vector<SeamCarryEntry> out;
  for (const boost::json::value& item : carried->as_array()) {
    // A malformed item is dropped alone; the other items of the row are kept in their order.
    if (!item.is_object()) continue;
    const auto* path = item.as_object().if_contains("path");
    if (!path || !path->is_string() || path->as_string().empty()) continue;
    SeamCarryEntry entry{.path = std::string(path->as_string()), .hash = std::nullopt};
    // A null hash leaves the entry without one, which mirrors the null that seam_wedge_payload
    // writes for an absent hash.
    const auto* hash = item.as_object().if_contains("hash");
    if (hash && hash->is_string()) entry.hash = std::string(hash->as_string());
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::string seam_wedge_payload(std::string_view state, const std::optional<std::string>& reason,
                               std::uint64_t entries, const std::vector<std::string>& cards,
                               std::uint64_t anchors, const std::vector<SeamCarryEntry>& carried) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("arm");
  w.string(kSeamArm);
  w.key("state");
  w.string(state);
  w.key("reason");
  // The key is written in both cases and absence is spelled as null, so the set of keys is the
  // same in every row.
  if (reason)
    w.string(*reason);
  else
    w.null();
  w.key("entries");
  w.number(entries);
  w.key("cards");
  w.begin_array();
  for (const std::string& card : cards) w.string(card);
  w.end_array();
  w.key("anchors");
  w.number(anchors);
  w.key("carried");
  w.begin_array();
  for (const SeamCarryEntry& entry : carried) {
    w.begin_object();
    w.key("path");
    w.string(entry.path);
    w.key("hash");
    if (entry.hash)
      w.string(*entry.hash);
    else
      w.null();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

rt::Task<void> write_seam_wedge(SeamRecordScope scope, SeamWedge row) {
  std::string payload =
      seam_wedge_payload(row.state, row.reason, row.entries, row.cards, row.anchors, row.carried);
  std::string actor = "system";
  co_await agents::write_orchestration_event(scope.app, scope.project_id, std::move(actor),
                                             agents::LedgerEventType::Wedge, std::move(payload));
}

rt::Task<std::vector<SeamCarryEntry>> read_seam_carry(SeamRecordScope scope) {
  // Without an app or a registered pool the answer is an empty carry, with no warning.
  auto registry = scope.app ? scope.app->get<db::PoolRegistry>() : nullptr;
  if (!registry) co_return std::vector<SeamCarryEntry>{};
  // Both closures hold their own copy of the project id, so neither refers to the scope while the
  // pool runs them.
  auto op = [project = scope.project_id](
                db::PoolHandle pool) -> rt::Task<Result<std::vector<ledger::LedgerRow>>> {
    auto job = [project](db::Connection& c) {
      // Run starts are requested along with the wedges because they mark where the current run
      // begins.
      const std::vector<std::string> types = {"wedge", "run_started"};
      const std::vector<std::string> arms = {std::string(kSeamArm)};
      return ledger::planning_ledger_list_by_types(c, project, types, arms, kCarryRowLimit, 0);
    };
    co_return co_await pool.run(std::move(job));
  };
  auto rows = co_await db::with_app_db_pool(*registry, std::move(op));
  if (!rows) {
    QB_WARN(kTarget, kCarryReadWarning, {"project_id", scope.project_id},
            {"error", rows.error().message()});
    co_return std::vector<SeamCarryEntry>{};
  }
  for (const ledger::LedgerRow& row : *rows) {
    // This relies on the rows coming newest first. For the rows wedge B, run_started, wedge A, the
    // carry of B is returned; for run_started, wedge A, the result is empty, since A belongs to an
    // earlier run.
    if (row.event_type == "run_started") break;
    if (auto carry = carry_of_row(row)) co_return std::move(*carry);
  }
  co_return std::vector<SeamCarryEntry>{};
}

rt::Task<std::vector<std::optional<std::string>>> seam_content_probe(
    SeamRecordScope scope, std::vector<std::string> paths) {
  if (paths.empty()) co_return std::vector<std::optional<std::string>>{};
  // The count is taken before the paths are moved away. The failure branch needs it to return one
  // absent id per path, which keeps the positions in line for carry_of.
  const std::size_t n = paths.size();
  auto ids = co_await git::seam_hash_object(scope.root, std::move(paths));
  if (!ids) {
    QB_WARN(kTarget, kProbeWarning, {"error", ids.error().message()});
    co_return std::vector<std::optional<std::string>>(n);
  }
  co_return std::move(*ids);
}

std::vector<SeamCarryEntry> carry_of(const std::vector<std::string>& paths,
                                     const std::vector<std::optional<std::string>>& ids) {
  std::vector<SeamCarryEntry> out;
  out.reserve(paths.size());
  // The id list may be the shorter one: with three paths and one id, the first entry gets the id
  // and the other two get none.
  for (std::size_t i = 0; i < paths.size(); ++i)
    out.push_back({.path = paths[i], .hash = i < ids.size() ? ids[i] : std::nullopt});
  return out;
}

bool valid_commit_id(std::string_view sha) {
  const std::string id = trimmed(sha);
  // SHA-1 object ids have 40 hex digits and SHA-256 ids have 64.
  if (id.size() < 40 || id.size() > 64) return false;
  // Git's update-ref treats an all-zero new value as a request to delete the ref, so such an id
  // must not reach write_card_anchors.
  bool nonzero = false;
  for (unsigned char c : id) {
    if (!std::isxdigit(c)) return false;
    if (c != '0') nonzero = true;
  }
  return nonzero;
}

bool ref_name_safe_card_id(std::string_view id) {
  // The id becomes the last part of a ref name. card_7-a passes, while a/b would open a deeper
  // level and is refused, as is a.b.
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

rt::Task<std::uint64_t> write_card_anchors(std::filesystem::path repo_root,
                                           std::vector<std::string> card_ids,
                                           std::string commit_sha) {
  // One commit id serves all the refs, so it is checked once before the loop; a malformed one
  // writes nothing and gives zero.
  if (!valid_commit_id(commit_sha)) {
    QB_WARN(kTarget, kMalformedShaWarning, {"sha", git::clip_to_char_boundary(commit_sha, 80)});
    co_return 0;
  }
  std::uint64_t written = 0;
  for (const std::string& id : card_ids) {
    if (!ref_name_safe_card_id(id)) {
      QB_WARN(kTarget, kUnsafeCardIdWarning, {"card_id", git::clip_to_char_boundary(id, 200)});
      // A rejected id or a failed update does not stop the remaining cards. The count covers
      // successful updates and can be lower than the number of cards.
      continue;
    }
    std::vector<std::string> args = {"update-ref", std::string(kCardAnchorPrefix) + id, commit_sha};
    process::Command command = git::git_command(repo_root, std::move(args));
    auto run = co_await git::run_git(std::move(command), kSeamGitLimit);
    if (!run) {
      QB_WARN(kTarget, "card anchor: update-ref failed to run: " + run.error().message(),
              {"card_id", id});
    } else if (!run->success()) {
      QB_WARN(kTarget,
              fmt::format("card anchor: update-ref exited {}: {}", run->status,
                          trimmed(run->stderr_bytes)),
              {"card_id", id});
    } else {
      ++written;
    }
  }
  co_return written;
}

}  // namespace qb::landing
