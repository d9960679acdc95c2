/*
 * Carries one graduation job through two blocking steps with an optional asynchronous rewrite
 * between them. prepare scans for candidates and reads the permission level; finish fills in
 * defaults, filters by trigger, builds the diff, and applies or stores it. The audit record and
 * the event come last and are reached after a successful store alone, so neither reports a change
 * that was not saved. The one piece of shared state is the synthesizer slot, which has to be
 * filled before a job reaches the rewrite for it to have an effect there.
 */
#include "board/digest/graduate_drain.h"

#include <algorithm>

#include "board/board_helpers.h"
#include "board/digest/digest_pending.h"
#include "board/digest/digest_store.h"
#include "board/ledger/planning_ledger.h"
#include "core/events/emit.h"
#include "core/permission/permission_level.h"
#include "log/log.h"
#include "util/json/write.h"
#include "util/rt/set_once.h"

namespace qb::state_digest {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::state_digest::graduate";

using course::GraduateTrigger;

// A function-local static is built on first use, so set_graduate_synthesize can be called early
// without depending on the order in which static objects are initialized.
rt::SetOnce<GraduateSynthesize>& synthesizer() {
  static rt::SetOnce<GraduateSynthesize> slot;
  return slot;
}

// Maps each trigger to the sections it may touch, so that a narrow event does not rewrite the
// whole digest: finished research, for instance, may propose the stack and nothing else.
bool may_propose(GraduateTrigger trigger, std::string_view key) {
  switch (trigger) {
    case GraduateTrigger::PhaseEnd:
      return true;
    case GraduateTrigger::Research:
      return key == "stack";
    case GraduateTrigger::PlanMaterialized:
      return key == "key_decisions" || key == "current_focus";
    case GraduateTrigger::CardChange:
      return key == "current_focus" || key == "built_wired" || key == "open_questions" ||
             key == "key_decisions";
  }
  return false;
}

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// By now the digest or the proposal is stored, so a failed append is logged and does not undo or
// stop anything.
void graduate_audit_append(const db::PoolHandle& pool, const std::string& project_id,
                           const std::string& kind, const std::string& phase_title,
                           std::size_t count) {
  std::string payload;
  json::Writer w(payload);
  w.begin_object();
  w.key("kind");
  w.string(kind);
  w.key("phase_title");
  w.string(phase_title);
  w.key("section_count");
  w.number(static_cast<std::uint64_t>(count));
  w.end_object();
  auto row = ledger::planning_ledger_append_sync(pool, project_id, "decision", "system", payload);
  if (!row)
    QB_WARN(kTarget, "graduate audit ledger append failed (best-effort)",
            {"project_id", project_id}, {"kind", kind}, {"error", row.error().message()});
}

// Carries the results of the first blocking step over the rewrite into the second.
struct Prepared {
  bool autonomous = false;
  std::vector<DigestCandidate> candidates;
};

Prepared prepare(const course::GraduateJob& job, const db::PoolHandle& pool) {
  Prepared p;
  // The level is read before the rewrite and kept, so a permission change made while the rewrite
  // runs counts from the next job on.
  p.autonomous =
      agents::read_permission_level(pool, job.project_id) == agents::PermissionLevel::Autonomous;
  p.candidates = graduate_deterministic_scan(pool, job.project_id);
  // For a new plan, the focus found on the board wins; plan.md fills in when no card is being
  // worked on or up next.
  if (job.trigger == GraduateTrigger::PlanMaterialized) {
    bool has_focus = std::any_of(p.candidates.begin(), p.candidates.end(),
                                 [](const auto& c) { return c.section_key == "current_focus"; });
    if (!has_focus)
      if (auto focus = plan_focus_text(pool, job.project_id))
        p.candidates.push_back({"current_focus", *focus, {}});
  }
  return p;
}

void finish(const course::GraduateJob& job, const db::PoolHandle& pool, bool autonomous,
            std::vector<DigestCandidate> candidates) {
  const bool phase_end = job.trigger == GraduateTrigger::PhaseEnd;
  // Runs before the trigger filter and the diff, so that added sections pass through both like the
  // scanned ones.
  candidates = graduate_fill_defaults(pool, job.project_id, std::move(candidates), job.trigger);
  if (!phase_end)
    std::erase_if(candidates,
                  [&](const auto& c) { return !may_propose(job.trigger, c.section_key); });
  auto sections = graduate_build_diff(pool, job.project_id, candidates);
  // Most card changes leave some sections as they were. Dropping those avoids a new proposal,
  // audit record and event when nothing in the digest would differ.
  if (job.trigger == GraduateTrigger::CardChange)
    std::erase_if(sections, [](const auto& s) { return s.proposed_body_md == s.previous_body_md; });
  // Reached with nothing, for example, when research ends and the stack section already has text.
  // A phase end cannot arrive empty, because graduate_fill_defaults ensures two sections that
  // graduate_build_diff keeps.
  if (!phase_end && sections.empty()) return;

  const std::string family = phase_end ? "graduate" : "seed";
  std::string kind;
  if (autonomous) {
    // A failure can come after some sections were written; those stay, but no audit record or
    // event follows.
    if (auto applied = graduate_apply_autonomous(pool, job.project_id, sections); !applied) {
      QB_WARN(kTarget,
              phase_end ? "graduate autonomous apply failed (board unaffected)"
                        : "seed autonomous apply failed (seam unaffected)",
              {"project_id", job.project_id}, {"error", applied.error().message()});
      return;
    }
    kind = "state_digest_" + family + "_applied";
  } else {
    const std::string diff = serialize_pending_diff(sections);
    if (auto stored = agents::set_pending_internal(pool, job.project_id, diff); !stored) {
      QB_WARN(
          kTarget,
          phase_end ? "graduate set_pending_internal failed" : "seed set_pending_internal failed",
          {"project_id", job.project_id}, {"error", stored.error().message()});
      return;
    }
    // The kind joins family and outcome: a phase end in an autonomous project gives
    // "state_digest_graduate_applied", a card change elsewhere "state_digest_seed_proposed".
    kind = "state_digest_" + family + "_proposed";
  }
  // The count covers the whole diff, including sections that were skipped as pinned or filtered.
  graduate_audit_append(pool, job.project_id, kind, job.phase_title, sections.size());

  std::string payload;
  json::Writer w(payload);
  w.begin_object();
  w.key("project_id");
  w.string(job.project_id);
  w.end_object();
  // Sent after the store, so that a listener reloading the digest on this event finds the new
  // state.
  if (auto sent = events::try_emit_named(std::string(kStateDigestUpdatedEvent), payload); !sent)
    QB_WARN(kTarget,
            phase_end ? "failed to emit state-digest-updated (graduate)"
                      : "failed to emit state-digest-updated (seed)",
            {"error", sent.error().message()});
}

}  // namespace

bool set_graduate_synthesize(GraduateSynthesize synthesize) {
  return synthesizer().set(std::move(synthesize));
}

// Gives one entry per candidate in the same order, apart from the two kinds skipped below. Nothing
// is written here; the status tells graduate_apply_autonomous and readers of the proposal what
// became of each text.
std::vector<PendingDigestDiffSection> graduate_build_diff(
    const db::PoolHandle& pool, std::string_view project_id,
    const std::vector<DigestCandidate>& candidates) {
  // If the rows cannot be read, the digest counts as empty and no section as pinned;
  // graduate_apply_autonomous asks for each pin again before it writes.
  auto rows = list_internal(pool, project_id).value_or(std::vector<DigestRow>{});
  std::vector<PendingDigestDiffSection> out;
  for (const auto& c : candidates) {
    if (c.section_key == "seeded_creds") continue;
    const DigestRow* row = nullptr;
    for (const auto& r : rows)
      if (r.section_key == c.section_key) row = &r;
    const std::string previous = row ? row->body_md : std::string();
    // A scanned stack fills an empty section but never replaces text that is already there.
    if (c.section_key == "stack" && !trim(previous).empty()) continue;
    const bool allowed = digest_secret_filter(c.body_md);
    // The pin is tested first, so a pinned section keeps that status even if its candidate fails
    // the filter. In both cases a candidate that fails is blanked and does not reach the stored
    // JSON.
    if (row && row->human_pinned) {
      out.push_back({c.section_key, previous, allowed ? c.body_md : std::string(),
                     c.source_ledger_ids, "skipped_pinned"});
    } else if (!allowed) {
      out.push_back({c.section_key, previous, "", c.source_ledger_ids, "filtered_secret"});
    } else {
      out.push_back({c.section_key, previous, c.body_md, c.source_ledger_ids, "proposed"});
    }
  }
  return out;
}

Result<void> graduate_apply_autonomous(const db::PoolHandle& pool, std::string_view project_id,
                                       const std::vector<PendingDigestDiffSection>& sections) {
  for (const auto& s : sections) {
    if (s.status == "skipped_pinned" || s.status == "filtered_secret") continue;
    // The diff may be older than a pin set meanwhile, so the pin is read again. A pin that arrives
    // after this query is caught by the condition inside state_digest_write_unpinned.
    auto pinned = section_pinned(pool, project_id, s.section_key);
    if (!pinned) return std::unexpected(prefixed("SELECT human_pinned: ", pinned.error()));
    if (pinned->value_or(false)) continue;
    if (!digest_secret_filter(s.proposed_body_md)) continue;
    std::optional<std::string_view> source;
    // A digest row has room for one source, so the first id stands for the whole list.
    if (!s.source_ledger_ids.empty()) source = s.source_ledger_ids.front();
    TRY(state_digest_write_unpinned(pool, project_id, s.section_key, s.proposed_body_md, source));
  }
  // Runs once after the last section. An error in the loop returns earlier and leaves the mirror
  // unrendered, although the sections before it are already stored.
  return refresh_state_digest_md(pool, project_id);
}

std::string serialize_pending_diff(const std::vector<PendingDigestDiffSection>& sections) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("version");
  w.number(std::int64_t{1});
  w.key("sections");
  w.begin_array();
  for (const auto& s : sections) {
    w.begin_object();
    w.key("section_key");
    w.string(s.section_key);
    w.key("previous_body_md");
    w.string(s.previous_body_md);
    w.key("proposed_body_md");
    w.string(s.proposed_body_md);
    w.key("source_ledger_ids");
    w.begin_array();
    for (const auto& id : s.source_ledger_ids) w.string(id);
    w.end_array();
    w.key("status");
    w.string(s.status);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// The parameters are taken by value because the coroutine frame has to own them across each
// suspension; references could dangle by the time it resumes.
rt::Task<void> graduate_one(course::GraduateJob job, db::PoolHandle pool) {
  // The pool may be used on blocking threads only, so the scan is not called directly from the
  // coroutine.
  auto first = [job, pool] { return prepare(job, pool); };
  auto prepared = co_await rt::run_blocking(std::move(first));
  if (!prepared) {
    QB_WARN(kTarget, "graduate job failed", {"project_id", job.project_id},
            {"error", prepared.error().message()});
    co_return;
  }
  std::vector<DigestCandidate> candidates = std::move(prepared->candidates);
  // PhaseEnd and PlanMaterialized are the triggers an agent may rewrite.
  const bool rewrite =
      job.trigger == GraduateTrigger::PhaseEnd || job.trigger == GraduateTrigger::PlanMaterialized;
  if (const auto* synth = synthesizer().get(); synth && rewrite && !candidates.empty()) {
    auto rewritten = co_await (*synth)(job.project_id, candidates);
    // A rewrite with a different number of sections is thrown away whole: if four candidates go
    // out and three come back, the four scanned ones are used.
    if (rewritten.size() == candidates.size()) candidates = std::move(rewritten);
  }
  auto rest = [job, pool, autonomous = prepared->autonomous, candidates = std::move(candidates)] {
    finish(job, pool, autonomous, candidates);
  };
  auto done = co_await rt::run_blocking(std::move(rest));
  if (!done)
    QB_WARN(kTarget, "graduate job failed", {"project_id", job.project_id},
            {"error", done.error().message()});
}

// Each job is awaited before the next is received, so jobs of one drain never overlap, and a later
// job compares against the rows an earlier one wrote.
rt::Task<void> graduate_drain(std::shared_ptr<rt::Channel<course::GraduateJob>> chan,
                              db::PoolHandle pool) {
  while (auto job = co_await chan->receive()) co_await graduate_one(std::move(*job), pool);
}

}  // namespace qb::state_digest
