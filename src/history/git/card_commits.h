#pragma once
// Which commit belongs to which card of the course board: the card anchors
// under refs/quillbark/card-anchors/ point at each card's commit, and a
// commit's "Cards: " trailer lists every card it served. Two git runs at
// most, whatever the number of cards; the view never fails: what cannot be
// read shows in `status` ("ok", "unavailable", "truncated").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/fwd.h"
#include "util/rt/task.h"

namespace qb::git_views {

struct CardAnchor {
  std::string object{};
  std::string card_id{};
  friend bool operator==(const CardAnchor&, const CardAnchor&) = default;
};
// `for-each-ref --format=%(objectname) %(refname)` lines under the anchor
// namespace; lines without a space, an empty name or a non-hex object are left out.
std::vector<CardAnchor> parse_card_anchor_refs(std::string_view listing);

struct CardsTrailer {
  std::vector<std::string> card_ids{};
  bool elided = false;  // the trailer ended with "(+N more)"
  friend bool operator==(const CardsTrailer&, const CardsTrailer&) = default;
};
// The body's first line beginning exactly "Cards: ".
CardsTrailer read_cards_trailer(std::string_view body);

inline constexpr std::size_t kMostAnchors = 500;

// The anchor listing is read up to `listing_cap` bytes: a longer one still
// answers "truncated" when its whole lines hold more than 500 anchors, and
// "unavailable" otherwise.
inline constexpr std::size_t kAnchorListingCap = 1 << 20;
rt::Task<json::Value> card_commits_in(std::optional<std::string> folder,
                                      std::size_t listing_cap = kAnchorListingCap);
rt::Task<Result<json::Value>> project_card_commits(cmd::State<db::PoolRegistry> db,
                                           std::string project_id);

}  // namespace qb::git_views
