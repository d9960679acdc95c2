#pragma once
// The eight lanes a user's message can take, the catalog of what each does,
// and the lane choice: a forced lane, cheap deterministic tests on the
// message and the board, or the classifier, then the lane floor and the size
// tier.
//
//   auto decision = decide_lane(signals);            // a lane, the classifier, or a park
//   Lane lane = apply_lane_floor(*chosen, floor);    // ANSWER and FAST rise to QUICK
//   unsigned tier = size_tier(lane, is_prompt_bound(message));

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qb::pipeline {

enum class Lane : std::uint8_t {
  Answer = 0,
  Fast = 1,
  Quick = 2,
  Pipeline = 3,
  Debug = 4,
  MilestoneOp = 5,
  Capture = 6,
  Status = 7,
};

struct LaneCatalogRow {
  Lane lane;
  bool creates_card;
  bool runs_role_pipeline;
  bool single_doer_turn;
  bool writes_durable_memory;
  bool dispatches_work;
  std::uint8_t size_ceiling;
};

inline constexpr std::array<LaneCatalogRow, 8> kLaneCatalog{{
    {Lane::Answer, false, false, false, false, false, 0},
    {Lane::Fast, false, false, true, true, true, 0},
    {Lane::Quick, true, true, false, false, true, 2},
    {Lane::Pipeline, true, true, false, false, true, 2},
    {Lane::Debug, false, false, false, true, true, 0},
    {Lane::MilestoneOp, false, false, false, false, false, 0},
    {Lane::Capture, false, false, false, true, false, 0},
    {Lane::Status, false, false, false, false, false, 0},
}};

const LaneCatalogRow& lane_catalog_row(Lane lane);
std::string_view lane_token(Lane lane);
// Trimmed, ASCII upper-cased, then an exact token.
std::optional<Lane> parse_lane(std::string_view text);

inline constexpr std::string_view kAboveFast = "ABOVE_FAST";

struct LaneSignals {
  bool greenfield = false;
  bool build_like = false;
  bool plain_continuation = false;
  bool suppress_continuation = false;
  bool large_ask = false;
  bool small_edit = false;
  bool ends_with_question = false;
  bool capture_phrase = false;
  bool status_phrase = false;
  bool greenfield_kickoff = false;
};

// Never planned: a blank board or empty phase list, or only request phases
// ("ph-request…") whose cards all came from requests.
bool board_is_greenfield(std::string_view board_text);
bool is_plain_continuation(std::string_view message);
bool looks_like_small_edit(std::string_view message);
bool is_large_ask(std::string_view message);
bool reads_build_like(std::string_view message);
LaneSignals lane_signals(std::string_view message, std::string_view board_text,
                         bool suppress_continuation, bool brief_confirmed);

struct AskClassifier {};
struct SafeFirstPark {};
using LaneDecision = std::variant<Lane, AskClassifier, SafeFirstPark>;
LaneDecision decide_lane(const LaneSignals& signals);

// The classifier's answer: a lane, failed, or not capable.
struct ClassifierFailed {};
struct ClassifierNotCapable {};
using ClassifierResult = std::variant<Lane, ClassifierFailed, ClassifierNotCapable>;

// What the router does with the classifier's answer: a lane, or the one-tap
// park of a never-planned project with its reason.
struct OneTapPark {
  std::string reason;
};
std::variant<Lane, OneTapPark> normalise_classified(const ClassifierResult& result,
                                                    bool greenfield);

// With the floor, ANSWER and FAST become QUICK; every other lane stays.
Lane apply_lane_floor(Lane lane, bool above_fast);

// The message names a no-plan phrase that counts (not quoted, not negated,
// and the message asks no question).
bool is_prompt_bound(std::string_view message);
unsigned size_tier(Lane lane, bool prompt_bound);

}  // namespace qb::pipeline
