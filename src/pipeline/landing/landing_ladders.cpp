/*
 * Turns repeated trouble with landing work into ledger rows, notices to the Lead or the user, and
 * parked cards. Three ladders work here, one for history, one for deferred lane integration and
 * one for a single card, and each derives its occurrence number from rows that earlier passes
 * wrote, so writing the row is what moves a ladder up. The first occurrence is only recorded, the
 * second escalates, and later ones send no further notice. The walks that stop at a resolved,
 * committed or run_started row take the ledger as newest first. Failed reads fall back to the low,
 * quiet answer, while a failed tree probe counts as an occurrence of its own.
 */
#include "pipeline/landing/landing_ladders.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <set>
#include <utility>

#include "board/course_model.h"
#include "history/worktree/lane_git.h"
#include "log/log.h"
#include "pipeline/landing/landing_texts.h"
#include "util/git_cmd/status_readers.h"
#include "util/json/json.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/text.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::landing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::landing_escalation";
// Every ladder read asks for at most this many rows, so a count tops out at 50 and the occurrence
// at 51. That is enough, since the ladders only tell 1, 2 and above 2 apart.
constexpr std::int64_t kRowWindow = 50;
constexpr std::uint32_t kMaxOccurrence = std::numeric_limits<std::uint32_t>::max();

// The position in this table is the numeric value of HistoryCase, in both directions: case_of_text
// casts the index to the enum and history_case_text casts back. The strings are also stored in
// ledger rows and matched there, so a changed spelling cuts the case off from its earlier rows.
constexpr std::array<std::string_view, 9> kCaseTexts = {
    "work-never-committed",    "no-commit-identity",       "authored-delta-over-cap",
    "staged-set-mismatch",     "head-moved-during-commit", "detached-head",
    "unmerged-paths-present",  "authored-stage-failed",    "lane-cut-from-incomplete-base"};

// Indexed by HistoryCase like kCaseTexts; this table and kResequence must keep the same order, or
// a case is reported with another case's words.
constexpr std::array<std::string_view, 9> kUserTexts = {
    texts::kHistoryUserText0, texts::kHistoryUserText1, texts::kHistoryUserText2,
    texts::kHistoryUserText3, texts::kHistoryUserText4, texts::kHistoryUserText5,
    texts::kHistoryUserText6, texts::kHistoryUserText7, texts::kHistoryUserText8};
constexpr std::array<std::string_view, 9> kResequence = {
    texts::kHistoryResequence0, texts::kHistoryResequence1, texts::kHistoryResequence2,
    texts::kHistoryResequence3, texts::kHistoryResequence4, texts::kHistoryResequence5,
    texts::kHistoryResequence6, texts::kHistoryResequence7, texts::kHistoryResequence8};

std::optional<HistoryCase> case_of_text(std::string_view text) {
  for (std::size_t i = 0; i < kCaseTexts.size(); ++i)
    if (kCaseTexts[i] == text) return static_cast<HistoryCase>(i);
  return std::nullopt;
}

// Turns a number of earlier rows into the number of the current occurrence: 0 rows give 1, 1 row
// gives 2. It saturates at the 32-bit maximum, because wrapping to 0 would restart a ladder.
std::uint32_t plus_one(std::uint64_t count) {
  return count >= kMaxOccurrence ? kMaxOccurrence : static_cast<std::uint32_t>(count + 1);
}

// A payload that does not parse, or is not an object, yields nullopt. Callers that count simply
// pass over such a row, so one bad row cannot stop a ladder.
std::optional<json::Object> payload_object(const ledger::LedgerRow& row) {
  auto v = json::parse(row.payload_json);
  if (!v || !v->is_object()) return std::nullopt;
  return v->as_object();
}

// A missing key and a value of another type both give nullopt, which compares unequal to every
// string. That is why callers can test the result against a wanted text without checking for
// presence first.
std::optional<std::string> text_of(const json::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// The pieces are views into the given text, which must outlive them. Inner empty lines are kept,
// but a final newline adds no empty piece: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto at = text.find('\n');
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Looks for .quillbark as a whole path component at any depth, after dropping the quotes git puts
// around unusual names and trailing slashes. ".quillbark/" and "sub/.quillbark/x" match, while
// ".quillbarkish/x" does not.
bool owned_path(std::string_view raw) {
  std::string p(trim_white_space(raw));
  while (!p.empty() && p.front() == '"') p.erase(0, 1);
  while (!p.empty() && p.back() == '"') p.pop_back();
  for (char& c : p)
    if (c == '\\') c = '/';
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p == ".quillbark" || p.starts_with(".quillbark/") || p.ends_with("/.quillbark") ||
         p.find("/.quillbark/") != std::string::npos;
}

// The card ladder passes false for with_no_repo, so its nested dirt object lacks that key; the
// history and defer rows carry it.
void put_probe(json::Object& o, const MainTreeProbe& probe, bool with_no_repo) {
  o["user_visible_entries"] = probe.user_visible_entries;
  o["quillbark_owned_entries"] = probe.quillbark_owned_entries;
  json::Array sample;
  for (const auto& s : probe.sample) sample.emplace_back(s);
  o["sample"] = std::move(sample);
  o["probe_failed"] = probe.probe_failed;
  if (with_no_repo) o["no_repo"] = probe.no_repo;
}

std::string examples_block(const MainTreeProbe& probe) {
  if (probe.sample.empty()) return {};
  std::string out(texts::kExamplesHeading);
  for (const auto& s : probe.sample) out += "  " + s + "\n";
  return out;
}

// The context and the lists are taken by value so that the coroutine frame owns them; a reference
// to a caller's temporary could dangle once the coroutine suspends.
rt::Task<Result<std::vector<ledger::LedgerRow>>> rows_of(LadderContext ctx,
                                                         std::vector<std::string> types,
                                                         std::optional<std::vector<std::string>> arms) {
  co_return co_await ctx.services->ledger_rows(ctx.project_id, std::move(types), std::move(arms),
                                               kRowWindow);
}

// Counts this case's rows back to its latest "resolved" row and adds one. With deferred, resolved,
// escalated from newest to oldest, only the first counts, so the answer is 2. Probe failures count
// too, since they carry the same case. Refusal rows without a "case" key do not.
rt::Task<std::uint32_t> read_history_occurrence(LadderContext ctx, HistoryCase c) {
  std::vector<std::string> types{"wedge"};
  std::optional<std::vector<std::string>> arms = std::vector<std::string>{std::string(kHistoryArm)};
  auto rows = co_await rows_of(ctx, std::move(types), std::move(arms));
  if (!rows) {
    QB_WARN(kTarget, "history arm: occurrence read failed; treating as occurrence 1 (retry)",
            {"error", rows.error().message()});
    co_return 1;
  }
  std::uint64_t count = 0;
  const std::string_view want = history_case_text(c);
  for (const auto& row : *rows) {
    auto o = payload_object(row);
    if (!o || text_of(*o, "arm") != std::string(kHistoryArm)) continue;
    if (text_of(*o, "case") != std::string(want)) continue;
    if (text_of(*o, "state") == std::string("resolved")) break;
    ++count;
  }
  co_return plus_one(count);
}

rt::Task<std::uint64_t> count_done_cards(LadderContext ctx) {
  auto board = co_await ctx.services->read_board(ctx.project_id);
  if (!board) {
    QB_WARN(kTarget, "history arm: course read failed; treating as zero done cards",
            {"error", board.error().message()});
    co_return 0;
  }
  co_return board_done_card_count(*board);
}

// Decides whether history moved during the current run: either a "committed" row is newer than the
// latest run_started, or the head differs from the identity_head that run_started stored. The
// ledger is tried first because a commit row settles the answer without the stored base.
rt::Task<bool> history_advanced_since_run_start(LadderContext ctx) {
  std::vector<std::string> types{"wedge", "run_started"};
  std::optional<std::vector<std::string>> arms = std::vector<std::string>{std::string(kHistoryArm)};
  auto rows = co_await rows_of(ctx, std::move(types), std::move(arms));
  if (!rows) {
    QB_WARN(kTarget, "history arm: run-base read failed; treating history as advanced",
            {"error", rows.error().message()});
    co_return true;
  }
  auto head = co_await worktree::worktree_head_sha(ctx.folder);
  bool committed = false;
  for (const auto& row : *rows) {
    auto o = payload_object(row);
    if (row.event_type == "wedge") {
      if (o && text_of(*o, "arm") == std::string(kHistoryArm) &&
          text_of(*o, "state") == std::string("committed"))
        committed = true;
      continue;
    }
    if (row.event_type != "run_started") continue;
    if (committed) co_return true;
    std::optional<std::string> base = o ? text_of(*o, "identity_head") : std::nullopt;
    // Without a stored base there is nothing to compare the head with, so the run counts as not
    // advanced. With a base but an unreadable head, the next line answers advanced instead.
    if (!base || base->empty()) co_return false;
    co_return !head || *head != *base;
  }
  co_return committed;
}

// Counts files_changed rows since the later of two marks: the start of the run or the latest
// commit row without a "case" key. The result is a number of ledger rows, not of distinct files.
// All three event types share one row window.
rt::Task<std::uint64_t> files_changed_since_run_start(LadderContext ctx) {
  std::vector<std::string> types{"wedge", "run_started", "files_changed"};
  std::optional<std::vector<std::string>> arms = std::vector<std::string>{std::string(kHistoryArm)};
  auto rows = co_await rows_of(ctx, std::move(types), std::move(arms));
  if (!rows) {
    QB_WARN(kTarget, "history arm: stall read failed; treating the run as not stalled",
            {"error", rows.error().message()});
    co_return 0;
  }
  std::uint64_t n = 0;
  for (const auto& row : *rows) {
    if (row.event_type == "run_started") break;
    if (row.event_type == "wedge") {
      auto o = payload_object(row);
      if (o && text_of(*o, "arm") == std::string(kHistoryArm) && !o->contains("case") &&
          text_of(*o, "state") == std::string("committed"))
        break;
      continue;
    }
    if (row.event_type == "files_changed") ++n;
  }
  co_return n;
}

// Writes the row that the next read_history_occurrence will count. The "case" key matters beyond
// that: read_seam_refusals and files_changed_since_run_start use its absence to recognise the
// other kind of row under the same arm.
rt::Task<void> record_history_wedge(LadderContext ctx, HistoryCase c, std::string state,
                                    std::uint32_t occurrence, MainTreeProbe probe,
                                    std::uint64_t done) {
  json::Object o;
  o["arm"] = kHistoryArm;
  o["case"] = history_case_text(c);
  o["state"] = state;
  o["occurrence"] = occurrence;
  o["done_cards"] = done;
  put_probe(o, probe, true);
  o["escalated"] = state == "escalated";
  std::string payload = json::to_text(json::Value(std::move(o)));
  co_await ctx.services->write_ledger_row(ctx.project_id, "system", "wedge", std::move(payload));
}

// Returns the number of the occurrence now being handled. The stored count wins over the ledger,
// which is read only when no count is stored; the result is then stored, even after a failed read,
// so that later passes need not read again.
rt::Task<std::uint32_t> defer_occurrence(LadderContext ctx) {
  if (auto cached = ctx.services->defer_next_occurrence(ctx.project_id)) co_return *cached;
  std::vector<std::string> types{"wedge"};
  std::optional<std::vector<std::string>> arms = std::vector<std::string>{std::string(kDeferArm)};
  auto rows = co_await rows_of(ctx, std::move(types), std::move(arms));
  std::uint32_t occurrence = 1;
  if (!rows) {
    QB_WARN(kTarget, "lane integrate: DEFER occurrence read failed; treating as occurrence 1 (retry)",
            {"project_id", ctx.project_id}, {"error", rows.error().message()});
  } else {
    std::uint64_t count = 0;
    for (const auto& row : *rows) {
      auto o = payload_object(row);
      if (!o || text_of(*o, "arm") != std::string(kDeferArm)) continue;
      if (text_of(*o, "state") == std::string("resolved")) break;
      ++count;
    }
    occurrence = plus_one(count);
  }
  ctx.services->store_defer_occurrence(ctx.project_id, occurrence);
  co_return occurrence;
}

rt::Task<void> record_defer_wedge(LadderContext ctx, std::string state, std::uint32_t occurrence,
                                  MainTreeProbe probe) {
  json::Object o;
  o["arm"] = kDeferArm;
  o["state"] = state;
  o["occurrence"] = occurrence;
  put_probe(o, probe, true);
  o["escalated"] = state == "escalated";
  std::string payload = json::to_text(json::Value(std::move(o)));
  co_await ctx.services->write_ledger_row(ctx.project_id, "system", "wedge", std::move(payload));
  // Keeps the stored count in step with the row just written, since defer_occurrence will trust it
  // over the ledger. Recording occurrence 2 stores 3, which silences the ladder; "resolved" stores
  // 1, which starts it afresh.
  const std::uint32_t next = state == "resolved" ? 1 : plus_one(occurrence);
  ctx.services->store_defer_occurrence(ctx.project_id, next);
}

// Unlike the other two ladders, this one has no "resolved" row to reset it: every non-transient
// row of the card inside the window counts. The window is shared by all cards of the project, so
// rows of other cards can push older ones out of view.
rt::Task<std::uint32_t> card_landing_occurrence(LadderContext ctx, std::string card_id) {
  std::vector<std::string> types{"card_work_not_landed"};
  auto rows = co_await rows_of(ctx, std::move(types), std::nullopt);
  if (!rows) {
    QB_WARN(kTarget,
            "ordered integration: non-landing occurrence read failed; treating as occurrence 1 "
            "(retry)",
            {"error", rows.error().message()});
    co_return 1;
  }
  std::uint64_t count = 0;
  for (const auto& row : *rows) {
    auto o = payload_object(row);
    if (!o || text_of(*o, "card_id") != card_id) continue;
    const auto* transient = o->if_contains("transient");
    if (transient && transient->is_bool() && transient->as_bool()) continue;
    ++count;
  }
  co_return plus_one(count);
}

}  // namespace

// Counts status entries, split into the studio's own and the user's. Git reports an untracked
// directory as a single entry by default, so these are not file counts. When no_repo or
// probe_failed is set, the zero counts mean unknown rather than a clean tree, and callers must
// test the flags first.
rt::Task<MainTreeProbe> probe_main_tree(fs::path folder) {
  std::vector<std::string> args{"status", "--porcelain"};
  auto run = co_await worktree::lane_git_run(folder, std::move(args));
  MainTreeProbe probe;
  if (!run) {
    probe.probe_failed = true;
    co_return probe;
  }
  // Git uses exit code 128 for fatal errors in general, so only the message separates a folder
  // without a repository from a real failure such as an unreadable index.
  if (run->status == 128) {
    const std::string err = ascii_lower(git::clip_to_char_boundary(run->stderr_bytes, 500));
    if (err.find("not a git repository") != std::string::npos)
      probe.no_repo = true;
    else
      probe.probe_failed = true;
    co_return probe;
  }
  if (run->status != 0) {
    probe.probe_failed = true;
    co_return probe;
  }
  const std::string out = valid_utf8(run->stdout_bytes);
  for (std::string_view raw : lines_of(out)) {
    if (trim_white_space(raw).empty()) continue;
    // Only the end is trimmed, because a leading space belongs to the two status columns. In " M
    // a.txt" the path starts at offset 3; trimming the front would make the ownership test cut
    // into the path.
    const std::string_view line = trim_end(raw);
    if (is_owned_status_entry(line)) {
      ++probe.quillbark_owned_entries;
      continue;
    }
    ++probe.user_visible_entries;
    // The sample stops at 20 entries of limited length because it goes into ledger rows and Lead
    // messages; the counters above still cover every entry.
    if (probe.sample.size() < 20) probe.sample.push_back(git::clip_to_char_boundary(line, 200));
  }
  co_return probe;
}

// Skips the two status columns and the space after them. A rename names two paths, and both must
// be owned: moving ".quillbark/a" to "src/a" touches the user's tree, so it counts as
// user-visible.
bool is_owned_status_entry(std::string_view line) {
  if (line.size() < 3) return false;
  const std::string_view rest = line.substr(3);
  const auto arrow = rest.find(" -> ");
  if (arrow != std::string_view::npos)
    return owned_path(rest.substr(0, arrow)) && owned_path(rest.substr(arrow + 4));
  return owned_path(rest);
}

// Expects an array of phases, each with a "cards" array, and passes over anything of another
// shape. Text that does not parse gives 0, which history_arm_check takes as nothing to protect
// yet.
std::uint64_t board_done_card_count(std::string_view board_text) {
  auto v = json::parse(board_text);
  if (!v || !v->is_array()) return 0;
  std::uint64_t n = 0;
  for (const auto& phase : v->as_array()) {
    if (!phase.is_object()) continue;
    const auto* cards = phase.as_object().if_contains("cards");
    if (!cards || !cards->is_array()) continue;
    for (const auto& card : cards->as_array()) {
      if (!card.is_object()) continue;
      const auto* status = card.as_object().if_contains("status");
      if (status && status->is_string() && status->as_string() == "done") ++n;
    }
  }
  return n;
}

std::string_view history_case_text(HistoryCase c) {
  return kCaseTexts[static_cast<std::size_t>(c)];
}

// The format arguments run in the opposite order to the parameters: {0} in the text is the done
// count and {1} the visible entries. The text is checked only at run time, and a placeholder with
// no argument makes fmt throw.
std::string compose_history_user_text(HistoryCase c, std::uint64_t user_visible,
                                      std::uint64_t done) {
  return fmt::format(fmt::runtime(kUserTexts[static_cast<std::size_t>(c)]), done, user_visible);
}

std::string compose_history_lead_text(HistoryCase c, const MainTreeProbe& probe,
                                      std::uint64_t done) {
  return fmt::format(fmt::runtime(texts::kHistoryLeadHead), done, probe.user_visible_entries,
                     probe.quillbark_owned_entries) +
         std::string(kResequence[static_cast<std::size_t>(c)]) + examples_block(probe);
}

// Appends card ids as plain ASCII while the message stays within 240 bytes. Blanks are dropped,
// and each other character outside the plain set becomes one "?", so "é-1" shows as "?-1". Ids
// with nothing left are skipped. A text already at the limit comes back unchanged.
std::string with_missing_cards(std::string text, const std::vector<std::string>& ids) {
  constexpr std::size_t kKeptPerId = 44;
  constexpr std::size_t kTextLimit = 240;
  bool added = false;
  for (const auto& id : ids) {
    std::string kept;
    for (const char ch : id) {
      const auto u = static_cast<unsigned char>(ch);
      if ((u & 0xC0U) == 0x80U) continue;  // the rest of a character already shown
      if (u == ' ' || (u >= '\t' && u <= '\r')) continue;
      if (kept.size() == kKeptPerId) break;
      const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                         (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_';
      kept.push_back(plain ? ch : '?');
    }
    if (kept.empty()) continue;
    std::string addition = (added ? ", " : " Missing from base: ") + kept;
    // The test uses >= to keep one byte free for the closing full stop: at most 239 bytes here,
    // 240 after it. The first id that does not fit ends the list, even if a shorter one follows.
    if (text.size() + addition.size() >= kTextLimit) break;
    text += addition;
    added = true;
  }
  if (added) text += '.';
  return text;
}

// Runs one pass of the history ladder for one case. The occurrence is read before any row is
// written, since this pass's own row would otherwise be counted and the first sighting would
// already escalate.
rt::Task<HistoryArmOutcome> history_arm_check(LadderContext ctx, HistoryCase c) {
  const std::uint32_t occurrence = co_await read_history_occurrence(ctx, c);
  MainTreeProbe probe = co_await probe_main_tree(ctx.folder);
  // Above the cap the ladder stays silent, but a healthy pass still closes
  // the episode: without it the ladder would never climb again.
  if (occurrence > 2 && (probe.no_repo || probe.probe_failed)) co_return HistoryArmOutcome::OverCap;
  if (probe.no_repo) co_return HistoryArmOutcome::NoRepo;
  // A failed probe is recorded as an occurrence, so it moves the ladder up like a real finding.
  // The user hears of it only on the second one. The done count is written as 0 because the board
  // has not been read yet.
  if (probe.probe_failed) {
    std::string state = "probe-failed";
    co_await record_history_wedge(ctx, c, state, occurrence, probe, 0);
    if (occurrence == 2)
      ctx.services->surface_landing_blocked(ctx.project_id,
                                            std::string(texts::kHistoryProbeFailedText));
    co_return HistoryArmOutcome::ProbeFailed;
  }
  const std::uint64_t done = co_await count_done_cards(ctx);
  const bool advanced = co_await history_advanced_since_run_start(ctx);
  bool stalled = false;
  if (advanced) {
    const std::uint64_t changed = co_await files_changed_since_run_start(ctx);
    // Advanced history normally means all is well, but five or more files_changed rows since the
    // last commit row or run start mean that work is piling up uncommitted again.
    stalled = changed > 4;
  }
  // There is something to report only when cards are done, the user's tree has changes, and
  // history either stood still or stalled. For example, 3 done cards, 7 visible entries and 2
  // changed rows after a commit is fine; 5 changed rows is not.
  if (done == 0 || probe.user_visible_entries == 0 || (advanced && !stalled)) {
    // An occurrence of 2 or more means unresolved rows exist for this case. Closing only then
    // keeps healthy passes from filling the ledger with "resolved" rows.
    if (occurrence >= 2) {
      std::string state = "resolved";
      co_await record_history_wedge(ctx, c, state, 0, MainTreeProbe{}, 0);
    }
    co_return HistoryArmOutcome::NothingWrong;
  }
  if (occurrence > 2) co_return HistoryArmOutcome::OverCap;
  if (occurrence < 2) {
    std::string state = "deferred";
    co_await record_history_wedge(ctx, c, state, occurrence, probe, done);
    co_return HistoryArmOutcome::Deferred;
  }
  std::string state = "escalated";
  // The row goes in before the notices, so the next pass already reads occurrence 3 and stays
  // quiet. The Lead gets a message only when seated, while the user is told either way.
  co_await record_history_wedge(ctx, c, state, occurrence, probe, done);
  const bool lead = co_await ctx.services->lead_seated(ctx.project_id);
  if (lead) ctx.services->send_lead_hop(ctx.project_id, compose_history_lead_text(c, probe, done));
  ctx.services->surface_landing_blocked(
      ctx.project_id,
      with_missing_cards(compose_history_user_text(c, probe.user_visible_entries, done),
                         ctx.missing_cards) +
          ctx.user_note);
  co_return HistoryArmOutcome::Escalated;
}

// Collects the cases refused since the last commit row, newest first and without repeats. Rows
// without a "case" key hold the refusals and commits; rows with one belong to the ladder and
// matter here only when resolved. A failed read gives an empty list.
rt::Task<std::vector<HistoryCase>> read_seam_refusals(LadderContext ctx) {
  std::vector<std::string> types{"wedge"};
  std::optional<std::vector<std::string>> arms = std::vector<std::string>{std::string(kHistoryArm)};
  auto rows = co_await rows_of(ctx, std::move(types), std::move(arms));
  std::vector<HistoryCase> refused;
  if (!rows) {
    QB_WARN(kTarget, "history arm: seam refusal read failed; escalating no refusal this pass",
            {"error", rows.error().message()});
    co_return refused;
  }
  std::set<HistoryCase> resolved;
  for (const auto& row : *rows) {
    auto o = payload_object(row);
    if (!o || text_of(*o, "arm") != std::string(kHistoryArm)) continue;
    const auto state = text_of(*o, "state");
    if (!o->contains("case")) {
      if (state == std::string("committed")) break;
      if (state != std::string("refused")) continue;
      auto reason = text_of(*o, "reason");
      auto c = reason ? case_of_text(*reason) : std::nullopt;
      // These two cases are left out even when a row names them as its reason, as is any reason
      // that is not in the case table.
      if (!c || *c == HistoryCase::WorkNeverCommitted || *c == HistoryCase::LaneCutFromIncompleteBase)
        continue;
      // The walk goes back in time, so a case already in the set was resolved after this refusal,
      // which is therefore settled. A refusal newer than the resolution was met earlier in the
      // walk and stays in the list.
      if (resolved.contains(*c)) continue;
      if (std::find(refused.begin(), refused.end(), *c) == refused.end()) refused.push_back(*c);
      continue;
    }
    if (state == std::string("resolved"))
      if (auto c = text_of(*o, "case").and_then(case_of_text)) resolved.insert(*c);
  }
  co_return refused;
}

// Runs one pass of the defer ladder; dirty is the caller's finding, and the probe then tells whose
// changes they are. A clean tree closes an open episode without probing.
rt::Task<void> defer_arm_check(LadderContext ctx, bool dirty) {
  const std::uint32_t occurrence = co_await defer_occurrence(ctx);
  if (!dirty) {
    if (occurrence >= 2) {
      std::string state = "resolved";
      co_await record_defer_wedge(ctx, state, 0, MainTreeProbe{});
    }
    co_return;
  }
  // Above 2 a dirty tree returns before the probe, so from here on only a call with dirty false
  // closes the episode. The history ladder differs: it still probes at this height.
  if (occurrence > 2) co_return;
  MainTreeProbe probe = co_await probe_main_tree(ctx.folder);
  if (probe.no_repo) co_return;
  if (probe.probe_failed) {
    std::string state = "probe-failed";
    co_await record_defer_wedge(ctx, state, occurrence, probe);
    if (occurrence == 2)
      ctx.services->surface_landing_blocked(ctx.project_id,
                                            std::string(texts::kDeferProbeFailedText));
    co_return;
  }
  // The tree is dirty only with the studio's own files, which is no reason to bother the user, so
  // it is treated like a clean one.
  if (probe.user_visible_entries == 0) {
    if (occurrence >= 2) {
      std::string state = "resolved";
      co_await record_defer_wedge(ctx, state, 0, MainTreeProbe{});
    }
    co_return;
  }
  if (occurrence == 1) {
    std::string state = "deferred";
    co_await record_defer_wedge(ctx, state, occurrence, probe);
    co_return;
  }
  std::string state = "escalated";
  co_await record_defer_wedge(ctx, state, occurrence, probe);
  const bool lead = co_await ctx.services->lead_seated(ctx.project_id);
  if (lead)
    ctx.services->send_lead_hop(
        ctx.project_id, fmt::format(fmt::runtime(texts::kDeferLeadText), probe.user_visible_entries,
                                    probe.quillbark_owned_entries) +
                            examples_block(probe));
  ctx.services->surface_landing_blocked(
      ctx.project_id, fmt::format(fmt::runtime(texts::kDeferUserText), probe.user_visible_entries));
}

// Counts the commits reachable from the second revision but not from the first. Any failure or
// unexpected output gives nullopt, so that callers can tell unknown from zero.
rt::Task<std::optional<std::uint32_t>> count_commits_between(fs::path folder, std::string from,
                                                             std::string to) {
  std::vector<std::string> args{"rev-list", "--count", from + ".." + to};
  auto run = co_await worktree::lane_git_run(std::move(folder), std::move(args));
  if (!run || !run->success()) co_return std::nullopt;
  const std::string out(trim_white_space(run->stdout_bytes));
  // The largest 32-bit value has 10 digits, and any 10 digits fit the 64-bit sum, so the loop
  // cannot overflow. A value such as 9999999999 passes here and is rejected by the range check
  // after the loop.
  if (out.empty() || out.size() > 10) co_return std::nullopt;
  std::uint64_t n = 0;
  for (const char ch : out) {
    if (ch < '0' || ch > '9') co_return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (n > kMaxOccurrence) co_return std::nullopt;
  co_return static_cast<std::uint32_t>(n);
}

// Diagnoses why a card's work did not land, records it, and returns true when the card was parked.
// The first occurrence only leaves a row, the second parks and notifies, and later ones park again
// without a notice.
rt::Task<bool> card_landing_arm(LadderContext ctx, CardLandingInput input) {
  // The values index the case names, park reasons and user texts below, so all of these must keep
  // this order.
  enum Case { Nothing = 0, WrongTree = 1, AlreadyAncestor = 2, NotReachable = 3, Unavailable = 4,
              Unresolved = 5 };
  constexpr std::array<std::string_view, 6> kCardCases = {
      "lane-produced-nothing", "work-in-wrong-tree",    "already-ancestor",
      "work-not-reachable",    "diagnosis-unavailable", "identity-tree-unresolved"};
  const std::uint32_t occurrence = co_await card_landing_occurrence(ctx, input.card_id);
  std::optional<std::uint32_t> commits;
  worktree::Ancestry in_identity = worktree::Ancestry::Unknown;
  MainTreeProbe probe;
  Case c = Unresolved;
  if (input.identity_tree) {
    commits = co_await count_commits_between(ctx.folder, input.base_before, input.lane_branch);
    in_identity = co_await worktree::is_ancestor_of_head(*input.identity_tree, input.lane_branch);
    probe = co_await probe_main_tree(*input.identity_tree);
    // The order decides the case. Missing facts come first, so a failed count is reported as
    // unavailable even if the branch is already contained. Dirt outranks commits: with 2 commits
    // ahead and 3 visible entries the case is the wrong tree, not unreachable work.
    if (!commits || probe.probe_failed)
      c = Unavailable;
    else if (in_identity == worktree::Ancestry::Yes)
      c = AlreadyAncestor;
    else if (in_identity == worktree::Ancestry::Unknown)
      c = Unavailable;
    else if (probe.user_visible_entries > 0)
      c = WrongTree;
    else if (*commits > 0)
      c = NotReachable;
    else
      c = Nothing;
  } else {
    // Nothing was probed, so the row must not let the zero counts pass for a clean tree.
    probe.probe_failed = true;
  }
  // A branch already contained in the identity tree's head has landed after all. Its row is still
  // written, but card_landing_occurrence skips it, so it never brings the card closer to being
  // parked.
  const bool transient = c == AlreadyAncestor;
  json::Object o;
  o["card_id"] = input.card_id;
  o["role_id"] = input.role_text;
  o["reason"] = input.reason;
  o["tree"] = input.identity_tree ? input.identity_tree->string() : std::string();
  o["case"] = kCardCases[c];
  if (commits)
    o["commits_ahead"] = *commits;
  else
    o["commits_ahead"] = nullptr;
  if (in_identity == worktree::Ancestry::Unknown)
    o["branch_in_identity"] = nullptr;
  else
    o["branch_in_identity"] = in_identity == worktree::Ancestry::Yes;
  json::Object dirt;
  put_probe(dirt, probe, false);
  o["identity_tree_dirt"] = std::move(dirt);
  o["occurrence"] = occurrence;
  o["escalated"] = !transient && occurrence >= 2;
  o["notified"] = !transient && occurrence == 2;
  o["transient"] = transient;
  o["clean_at_pass_start"] = true;
  std::string payload = json::to_text(json::Value(std::move(o)));
  co_await ctx.services->write_ledger_row(ctx.project_id, input.role_text, "card_work_not_landed",
                                          std::move(payload));
  if (transient || occurrence == 1) co_return false;
  // The empty entry belongs to the already-contained case, which has returned by now. A new case
  // needs a text here as well, or its card is parked without a reason.
  constexpr std::array<std::string_view, 6> kReasons = {
      texts::kCardParkReason0, texts::kCardParkReason1, std::string_view(),
      texts::kCardParkReason3, texts::kCardParkReason4, texts::kCardParkReason5};
  std::string reason(kReasons[c]);
  co_await ctx.services->park_card_landing(ctx.project_id, input.card_id, std::move(reason));
  if (occurrence != 2) co_return true;
  // For these three cases the user is addressed directly. The other two that can get here go to
  // the Lead, if one is seated, which is why their entries in the user table are empty.
  if (c == NotReachable || c == Unavailable || c == Unresolved) {
    constexpr std::array<std::string_view, 6> kUser = {
        std::string_view(), std::string_view(), std::string_view(),
        texts::kCardUserText3, texts::kCardUserText4, texts::kCardUserText5};
    ctx.services->surface_landing_blocked(ctx.project_id, std::string(kUser[c]));
  } else {
    const bool lead = co_await ctx.services->lead_seated(ctx.project_id);
    if (lead) {
      std::string text =
          c == Nothing ? fmt::format(fmt::runtime(texts::kCardLeadNothing), input.card_id)
                       : fmt::format(fmt::runtime(texts::kCardLeadWrongTree), input.card_id,
                                     probe.user_visible_entries, probe.quillbark_owned_entries) +
                             examples_block(probe);
      ctx.services->send_lead_hop(ctx.project_id, std::move(text));
    }
  }
  co_return true;
}

}  // namespace qb::landing
