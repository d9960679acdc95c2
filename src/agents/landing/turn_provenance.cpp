/*
 * Answers questions about provenance and attribution records already in memory, by filtering lists
 * and comparing strings; neither the disk nor git is consulted. The filters return copies in input
 * order, while the member walk reads sets that its caller owns.
 */
#include "agents/landing/turn_provenance.h"

#include <algorithm>

namespace qb::landing {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // The result is a view into the caller's text and must not outlive it.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::string normal_root(std::string_view root) {
  std::string text(root);
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

std::vector<TurnProvenanceRecord> turns_for_card(const std::vector<TurnProvenanceRecord>& records,
                                                 std::string_view card_id) {
  const std::string_view id = trimmed(card_id);
  std::vector<TurnProvenanceRecord> out;
  if (id.empty()) return out;
  // Only the requested id is trimmed; the ids in the records are compared as stored.
  for (const TurnProvenanceRecord& record : records)
    if (std::find(record.cards.begin(), record.cards.end(), id) != record.cards.end())
      out.push_back(record);
  return out;
}

bool same_root(std::string_view a, std::string_view b) {
  return normal_root(a) == normal_root(b);
}

int heads_unchanged(const TurnProvenanceRecord& record) {
  // Two missing heads count as unknown, not as equal.
  if (!record.head_before || !record.head_after || record.head_before->empty() ||
      record.head_after->empty())
    return kHeadsUnknown;
  return *record.head_before == *record.head_after ? kHeadsUnchanged : kHeadsMoved;
}

std::vector<std::string> unattributed_card_ids(const std::vector<CardAttribution>& entries) {
  std::vector<std::string> out;
  for (const CardAttribution& entry : entries)
    if (entry.kind == AttributionKind::Unattributed) out.push_back(entry.card_id);
  return out;
}

std::vector<CardAttribution> direct_commit_attributions(
    const std::vector<CardAttribution>& entries) {
  std::vector<CardAttribution> out;
  for (const CardAttribution& entry : entries)
    if (entry.kind == AttributionKind::DirectCommitIndicated) out.push_back(entry);
  return out;
}

// All three sets are referred to, not copied, so they must outlive this object. A null exclusion
// set excludes nothing.
UnlistedMembers::UnlistedMembers(const std::set<std::string>& members,
                                 const std::set<std::string>* first,
                                 const std::set<std::string>* second)
    : members_(members), first_(first), second_(second), at_(members.begin()) {}

std::optional<std::string> UnlistedMembers::next() {
  while (at_ != members_.end()) {
    // Advancing before the tests means a skipped member is not met again, and calls after the end
    // keep returning none.
    const std::string& member = *at_++;
    if (first_ && first_->contains(member)) continue;
    if (second_ && second_->contains(member)) continue;
    return member;
  }
  return std::nullopt;
}

}  // namespace qb::landing
