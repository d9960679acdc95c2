/*
 * Keeps a finished turn's output in two stores and finds it again for the next role. Storing clips
 * one copy for the prompt and makes a far larger one for the archive, both under the same (role,
 * card) key. Take and peek read the prompt store through one shared lookup, which may fall back
 * from the exact key but gives up when several turns could be meant. The archive is read by exact
 * key. Each store has its own lock, held while a callback runs, so a callback must not enter the
 * same store again.
 */
#include "agents/orchestration/role_outputs.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "log/log.h"
#include "util/text.h"

namespace qb::agents {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::dispatcher";

std::size_t utf8_chars(std::string_view text) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
  // counts as one character. The budgets are in characters, not bytes.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

using ProjectMap = std::map<ArtifactKey, RoleArtifact>;

// The key a lookup resolves to, or none; `ambiguous` counts the role's
// candidates when a cardless lookup finds several.
std::optional<ArtifactKey> resolve_key(const ProjectMap& map, const RoleId& role,
                                       const std::optional<std::string>& card_id,
                                       std::size_t& ambiguous) {
  ambiguous = 0;
  if (card_id) {
    ArtifactKey exact{role, card_id};
    if (map.contains(exact)) return exact;
  }
  std::vector<const ArtifactKey*> candidates;
  for (const auto& [key, value] : map)
    if (key.first == role) candidates.push_back(&key);
  // A card that has no entry of its own may use the role's single artifact only if that was stored
  // without a card. Asked for "c2" with just "c1" stored, the answer is none, so one card never
  // receives another card's output.
  if (card_id) {
    if (candidates.size() == 1 && !candidates[0]->second) return *candidates[0];
    return std::nullopt;
  }
  // Without a card the role must have exactly one artifact. A cardless entry gets no preference:
  // stored beside one for "c1", it makes two candidates, and the answer is none with `ambiguous`
  // set to 2.
  if (candidates.size() == 1) return *candidates[0];
  if (candidates.size() > 1) ambiguous = candidates.size();
  return std::nullopt;
}

std::optional<RoleArtifact> lookup(RoleOutputStores& stores, const std::string& project_id,
                                   const RoleId& role, const std::optional<std::string>& card_id,
                                   bool take) {
  std::size_t ambiguous = 0;
  auto found = stores.prompt.with_project(
      project_id, [&](ProjectMap* map, auto&, const std::string&) -> std::optional<RoleArtifact> {
        if (!map) return std::nullopt;
        auto key = resolve_key(*map, role, card_id, ambiguous);
        if (!key) return std::nullopt;
        // The key was resolved from this same map under the same lock, so the find cannot miss.
        auto it = map->find(*key);
        // Copied out before the erase, which destroys the stored element.
        RoleArtifact artifact = it->second;
        if (take) map->erase(it);
        return artifact;
      });
  // Logged after with_project has returned, so the store's lock is not held during logging.
  if (ambiguous > 0) warn_ambiguous_role_output(project_id, role, ambiguous);
  return found;
}

}  // namespace

std::string persisted_output_copy(std::string_view output) {
  const std::size_t chars = utf8_chars(output);
  if (chars <= kPersistedOutputBudget) return std::string(output);
  std::string_view kept = first_utf8_chars(output, kPersistedOutputBudget);
  // Cuts at the last line break inside the budget. With 64100 characters and that break after
  // character 63950, 63950 are kept and the notice reports 150 dropped, the break included. Text
  // without a break is cut at the budget itself. The notice is added on top, so the result can be
  // longer than the budget.
  if (auto lf = kept.rfind('\n'); lf != std::string_view::npos) kept = kept.substr(0, lf);
  return fmt::format(
      "{}\n\n[TRUNCATED BY QUILLBARK: {} characters of this section were dropped at the "
      "{}-character persistence budget. The complete turn was streamed to the session log under "
      "%LOCALAPPDATA%\\Quillbark\\logs\\sessions\\ and is not lost.]\n",
      kept, chars - utf8_chars(kept), kPersistedOutputBudget);
}

void store_role_output(RoleOutputStores& stores, const std::string& project_id, const RoleId& role,
                       const std::optional<std::string>& card_id, std::string_view output,
                       const events::ResultSubtype& outcome) {
  const std::size_t chars = utf8_chars(output);
  // The prompt copy may end in the middle of a line and carries no notice in its text; only the
  // debug entry below records the clipping.
  std::string prompt(first_utf8_chars(output, kPromptOutputBudget));
  if (chars > kPromptOutputBudget)
    QB_DEBUG(kTarget,
             "handoff artifact: role output clipped to the PROMPT budget for the downstream "
             "kickoff prompt. The persistence copy in last_role_output_archive is unclipped; a "
             "`.quillbark/` writer must read that one, never this one (debug "
             "research-md-truncated-at-4kb).",
             {"project_id", project_id}, {"role", role.text()}, {"len", chars});
  std::string persisted = persisted_output_copy(output);
  if (chars > kPersistedOutputBudget)
    QB_WARN(kTarget,
            "persisted artifact: role output exceeded the PERSISTENCE budget and was truncated on "
            "a line boundary with an in-body notice. This is not expected in the field (largest "
            "turn measured: ~9000 chars).",
            {"project_id", project_id}, {"role", role.text()}, {"len", chars},
            {"budget", kPersistedOutputBudget});
  const ArtifactKey key{role, card_id};
  // A later turn with the same key replaces the earlier artifact. The two stores are locked one
  // after the other, so another thread can briefly see the new prompt copy beside the old archive
  // copy.
  stores.prompt.with_project(project_id, [&](ProjectMap*, auto& all, const std::string& id) {
    all[id].insert_or_assign(key, RoleArtifact{role, std::move(prompt), outcome});
    return 0;
  });
  stores.archive.with_project(project_id, [&](ProjectMap*, auto& all, const std::string& id) {
    all[id].insert_or_assign(key, RoleArtifact{role, std::move(persisted), outcome});
    return 0;
  });
}

std::optional<RoleArtifact> take_role_output(RoleOutputStores& stores, const std::string& project_id,
                                             const RoleId& role,
                                             const std::optional<std::string>& card_id) {
  // Removes from the prompt store only; the archive copy stays readable after a take.
  return lookup(stores, project_id, role, card_id, true);
}

std::optional<RoleArtifact> peek_role_output(RoleOutputStores& stores, const std::string& project_id,
                                             const RoleId& role,
                                             const std::optional<std::string>& card_id) {
  return lookup(stores, project_id, role, card_id, false);
}

std::optional<RoleArtifact> archived_role_output(RoleOutputStores& stores,
                                                 const std::string& project_id, const RoleId& role,
                                                 const std::optional<std::string>& card_id) {
  return stores.archive.with_project(
      project_id, [&](ProjectMap* map, auto&, const std::string&) -> std::optional<RoleArtifact> {
        if (!map) return std::nullopt;
        // No fallback here: an artifact stored without a card is not found when a card is given,
        // though peek_role_output might return it.
        auto it = map->find(ArtifactKey{role, card_id});
        if (it == map->end()) return std::nullopt;
        return it->second;
      });
}

void warn_ambiguous_role_output(const std::string& project_id, const RoleId& role,
                                std::size_t candidate_count) {
  QB_WARN(kTarget,
          "dispatcher: handoff artifact lookup could not identify which turn it is downstream of; "
          "handing the hop NO upstream artifact and removing nothing (LANE-02 / plan 220-01). The "
          "hop degrades to a framing-only prompt.",
          {"project_id", project_id}, {"role", role.text()}, {"candidate_count", candidate_count});
}

}  // namespace qb::agents
