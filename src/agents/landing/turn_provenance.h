#pragma once
// Questions asked of the turn provenance records (the folder a role turn ran
// in, the cards it carried, HEAD before and after): which turns carried a
// card, whether two roots are one folder, whether a turn moved HEAD; and the
// filters of the fan-out's report of finished cards at risk.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qb::landing {

struct TurnProvenanceRecord {
  std::string root{};
  std::vector<std::string> cards{};
  std::optional<std::string> head_before{};
  std::optional<std::string> head_after{};
};

enum class AttributionKind { SeamCommit, Unattributed, DirectCommitIndicated };

struct CardAttribution {
  std::string card_id{};
  AttributionKind kind = AttributionKind::Unattributed;
  // DirectCommitIndicated: HEAD before, HEAD after, and the root it moved on.
  std::string head_before{};
  std::string head_after{};
  std::string root{};
  friend bool operator==(const CardAttribution&, const CardAttribution&) = default;
};

// The records whose cards hold the trimmed id; none for a blank id.
std::vector<TurnProvenanceRecord> turns_for_card(const std::vector<TurnProvenanceRecord>& records,
                                                 std::string_view card_id);

// "\" as "/" and trailing "/" removed; letter case counts, as it does in
// this system's file names.
bool same_root(std::string_view a, std::string_view b);

inline constexpr int kHeadsMoved = 0;
inline constexpr int kHeadsUnchanged = 1;
inline constexpr int kHeadsUnknown = 2;
// 1 unchanged, 0 moved, 2 when either head is missing or empty.
int heads_unchanged(const TurnProvenanceRecord& record);

std::vector<std::string> unattributed_card_ids(const std::vector<CardAttribution>& entries);
std::vector<CardAttribution> direct_commit_attributions(
    const std::vector<CardAttribution>& entries);

// The members of a set that are in neither exclusion set, one at a time.
class UnlistedMembers {
 public:
  UnlistedMembers(const std::set<std::string>& members, const std::set<std::string>* first,
                  const std::set<std::string>* second);
  std::optional<std::string> next();

 private:
  const std::set<std::string>& members_;
  const std::set<std::string>* first_;
  const std::set<std::string>* second_;
  std::set<std::string>::const_iterator at_;
};

}  // namespace qb::landing
