#pragma once
// Undoing a card's committed work together with the work of every card that
// depends on it: the anchored commits are reverted on the current branch,
// newest dependants first, never rewriting history. The preview computes the
// same plan and changes nothing.

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "history/time_machine/inspect.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::time_machine {

inline constexpr std::string_view kAnchorPrefix = "refs/quillbark/card-anchors/";
inline constexpr std::string_view kNoAnchorReason =
    "no clean anchor (no refs/quillbark/card-anchors ref for this card); skipped rather than "
    "reverting the wrong commit";
inline constexpr std::string_view kCascadeBusyText =
    "A task or a step is changing this project now, so Quillbark did not undo any card.";
inline constexpr std::string_view kCascadeStagedText =
    "The project has staged changes, so Quillbark did not undo any card. Commit or unstage them "
    "first.";
inline constexpr std::string_view kCascadeOperationText =
    "A merge, rebase, cherry-pick or revert is in progress in the project, so Quillbark did not "
    "undo any card. Finish or abort it first.";

struct CascadePayload {
  std::string project_id{};
  std::string card_id{};
};
QB_JSON_RECORD(CascadePayload, field("project_id", &CascadePayload::project_id),
               field("card_id", &CascadePayload::card_id))

struct CascadeCard {
  std::string card_id{};
  std::optional<std::string> commit_sha{};
  std::vector<std::string> files{};
  bool skipped = false;
  std::optional<std::string> skip_reason{};
  std::vector<std::string> also_undoes{};
  friend bool operator==(const CascadeCard&, const CascadeCard&) = default;
};
QB_JSON_RECORD(CascadeCard, field("card_id", &CascadeCard::card_id),
               field("commit_sha", &CascadeCard::commit_sha), field("files", &CascadeCard::files),
               field("skipped", &CascadeCard::skipped),
               field("skip_reason", &CascadeCard::skip_reason),
               field("also_undoes", &CascadeCard::also_undoes))

struct CascadeResult {
  std::string root_card_id{};
  std::vector<CascadeCard> reverted{};
  std::vector<CascadeCard> skipped{};
};
QB_JSON_RECORD(CascadeResult, field("root_card_id", &CascadeResult::root_card_id),
               field("reverted", &CascadeResult::reverted),
               field("skipped", &CascadeResult::skipped))

struct CascadePreview {
  std::string root_card_id{};
  std::vector<CascadeCard> cards{};
  std::string confirmation{};
};
QB_JSON_RECORD(CascadePreview, field("root_card_id", &CascadePreview::root_card_id),
               field("cards", &CascadePreview::cards),
               field("confirmation", &CascadePreview::confirmation))

// The root card and every card depending on it, breadth first, each once.
Result<std::vector<std::string>> cascade_card_order(std::string_view board_text,
                                                    std::string_view card_id);

// Anchored card id -> commit, from a `for-each-ref --format=%(objectname)
// %(refname)` listing of the anchor prefix.
std::map<std::string, std::string> parse_anchor_listing(std::string_view text);

// Whether a card id can be the tail of an anchor ref at all.
bool anchor_id_is_clean(std::string_view card_id);

std::string card_label(std::string_view card_id);
std::string cascade_confirmation(const std::vector<CascadeCard>& cards);

rt::Task<Result<std::vector<CascadeCard>>> plan_cascade(std::filesystem::path folder,
                                                        std::string board_text,
                                                        std::string card_id);

// `take_lease` answers a held lease, or nothing when refused.
using LeaseTaker = std::function<std::optional<std::any>()>;

rt::Task<Result<CascadeResult>> run_cascade_undo(std::filesystem::path folder,
                                                 std::string board_text, std::string card_id,
                                                 LeaseTaker take_lease);

rt::Task<Result<CascadePreview>> time_machine_cascade_undo_preview(Registry db,
                                                                   CascadePayload payload);
rt::Task<Result<CascadeResult>> time_machine_cascade_undo(Registry db, CascadePayload payload,
                                                          LeaseTaker take_lease);

}  // namespace qb::time_machine
