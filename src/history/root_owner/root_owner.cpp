/*
 * Decides which folder a turn should look at: an explicit working root, the project's registered
 * path, or a tree holding a card's work for verification. For verification it asks three producers
 * in turn (the authoring stamp on the card, the installed lane lease lookup, the registered path
 * of a merged card) and takes the first candidate that is not the asker's own tree. Misses and
 * rejections are collected on the way and end up in the refusal text, because this path returns an
 * error instead of falling back to the asker's root. The lease lookup is the one piece of shared
 * state, held behind a mutex.
 */
#include "history/root_owner/root_owner.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "board/course_model.h"
#include "log/log.h"
#include "util/git_cmd/status_readers.h"
#include "util/text.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::worktree {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::root_owner";
constexpr std::string_view kUnrecorded = "(unrecorded)";
constexpr std::size_t kReasonErrorBytes = 240;
constexpr std::string_view kNoFallback =
    "This REFUSES rather than falling back to the caller's own working root.";

// Guards the pointer only. The lookup itself is called outside the lock, so it may run
// concurrently with itself and with an install.
std::mutex lane_lookup_mutex;
std::shared_ptr<const LaneLeaseLookup> lane_lookup;

// Hands out a shared reference, so a lookup replaced by another thread stays alive until the
// caller has finished with it.
std::shared_ptr<const LaneLeaseLookup> current_lane_lookup() {
  std::lock_guard lock(lane_lookup_mutex);
  return lane_lookup;
}

// Trimmed, or nothing when blank.
std::optional<std::string> present(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Bounds an error text before it goes into a refusal. The reason's prefix is added afterwards, so
// a whole reason can be longer than kReasonErrorBytes.
std::string cut(std::string_view text) {
  return git::clip_to_char_boundary(text, kReasonErrorBytes);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// A card's text member, trimmed; missing, not text or blank is nothing.
std::optional<std::string> card_text_field(const course::CourseCard& card, std::string_view name) {
  auto text = course::text_member(card.other, name);
  if (!text) return std::nullopt;
  return present(std::string(*text));
}

// The first card, in board order, whose trimmed id equals the card id.
const course::CourseCard* find_card_by_id(const course::Board& board, std::string_view card_id) {
  for (const auto& phase : board)
    for (const auto& card : phase.cards) {
      // The returned pointer refers into the caller's board and is valid only while that board
      // lives. Cards without an id, or with a blank one, cannot match.
      auto id = card.id();
      if (!id) continue;
      const std::string_view trimmed = trim_white_space(*id);
      if (!trimmed.empty() && trimmed == card_id) return &card;
    }
  return nullptr;
}

// read_board sets exactly one of the two members. An empty text is a successful read.
struct BoardRead {
  std::optional<std::string> text;  // nothing when it could not be read
  std::optional<std::string> reason;
};

rt::Task<BoardRead> read_board(db::PoolHandle pool, std::string project_id) {
  auto work = [project_id](db::Connection& c) -> Result<std::optional<std::string>> {
    ASSIGN_OR_RETURN(
        db::Statement s,
        c.prepare("SELECT course_phases_json, course_collapsed_done FROM projects WHERE id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool row, s.step());
    // No row and a NULL column are kept apart: a missing project becomes a reason, while a project
    // without a stored board yields an empty text.
    if (!row) return std::nullopt;
    return s.column_is_null(0) ? std::string() : s.column_text(0);
  };
  auto read = co_await pool.run(std::move(work));
  if (!read)
    co_return BoardRead{
        std::nullopt,
        "course-blob-unreadable: " +
            cut(fmt::format("SELECT projects.course_phases_json: {}", read.error().message()))};
  if (!*read)
    co_return BoardRead{std::nullopt, "course-blob-unreadable: " +
                                          cut(fmt::format("project not found: {}", project_id))};
  co_return BoardRead{std::move(**read), std::nullopt};
}

struct Candidate {
  fs::path folder;
  std::optional<std::string> seat;
};

// The file system call goes through run_blocking so that it does not hold up the coroutine's
// thread. A failed job, a file system error and a path that is not a directory all count as
// missing.
rt::Task<bool> folder_exists(fs::path folder) {
  auto job = [folder] {
    std::error_code ec;
    return fs::is_directory(folder, ec);
  };
  auto exists = co_await rt::run_blocking(std::move(job));
  co_return exists && *exists;
}

rt::Task<std::optional<Candidate>> stamp_candidate(std::optional<std::string> board,
                                                   std::string card_id,
                                                   std::vector<std::string>* reasons) {
  // No reason is added here, since the failed board read has already put one in the list.
  if (!board) co_return std::nullopt;
  std::optional<std::string> root, seat;
  // The fields are copied out as strings because the parsed board, and the card pointer into it,
  // end with this block.
  if (auto parsed = course::parse_course_cards(*board)) {
    if (const auto* card = find_card_by_id(*parsed, card_id)) {
      root = card_text_field(*card, "authoringWorkingRoot");
      seat = card_text_field(*card, "authoringSeat");
    }
  }
  // Both fields are required. An unparsable board, an unknown card and a card with only one of the
  // two fields all end in this same reason.
  if (!root || !seat) {
    reasons->emplace_back("stamp-absent: no authoring tree was recorded for this card");
    co_return std::nullopt;
  }
  if (!co_await folder_exists(fs::path(*root))) {
    reasons->push_back("stamp-stale: the recorded authoring tree no longer exists: " + *root);
    co_return std::nullopt;
  }
  co_return Candidate{fs::path(*root), std::move(seat)};
}

// Asks the lease lookup with the key "project::card", for example "p1::c7". It adds no reason when
// it finds nothing, so a miss here does not show in the refusal text. A lease that is not isolated
// or has a blank path is passed over.
std::optional<Candidate> registry_candidate(const std::string& project_id,
                                            const std::string& card_id) {
  auto lookup = current_lane_lookup();
  if (!lookup || !*lookup) return std::nullopt;
  auto lease = (*lookup)(project_id + "::" + card_id);
  if (!lease || !lease->isolated) return std::nullopt;
  const std::string_view path = trim_white_space(lease->path);
  if (path.empty()) return std::nullopt;
  // The seat may be absent, in which case own_tree has to judge by folder instead.
  return Candidate{fs::path(std::string(path)), present(lease->seat_key)};
}

rt::Task<std::optional<Candidate>> identity_candidate(db::PoolHandle pool,
                                                      std::optional<std::string> board,
                                                      std::string project_id, std::string card_id,
                                                      std::vector<std::string>* reasons) {
  if (!board) co_return std::nullopt;
  bool merged = false;
  for (const auto& card : card_integration_fields(*board)) {
    // The ids in these records are untrimmed, so they are trimmed here to match the already
    // trimmed card id. The first match decides, as in find_card_by_id; a later duplicate is not
    // considered.
    if (trim_white_space(card.id) != card_id) continue;
    merged = card.integration_status && ascii_lower(*card.integration_status) == "merged";
    break;
  }
  // A card that is not on the board, or has no integration status, counts as not merged too.
  if (!merged) {
    reasons->emplace_back(
        "not-merged: the card's integration status is not `merged`, so the writer's work is not "
        "in the project checkout");
    co_return std::nullopt;
  }
  auto folder = co_await project_registered_path(pool, project_id);
  if (!folder) {
    reasons->push_back("identity-unreadable: " + cut(folder.error().message()));
    co_return std::nullopt;
  }
  // No author seat is known for the project checkout, so own_tree compares folders for this
  // candidate.
  co_return Candidate{std::move(*folder), std::nullopt};
}

// The rejection sentence when the candidate is the asking turn's own tree.
std::optional<std::string> own_tree(const Candidate& candidate,
                                    const std::optional<std::string>& asking_seat,
                                    const std::optional<std::string>& own_root) {
  // When both seats are known they alone decide: "A1" against "a1" is rejected, while "a1" against
  // "b2" is accepted even if the folders overlap. With either seat missing, the folders are
  // compared, provided the asker gave its own root.
  const bool both_seats = candidate.seat && asking_seat;
  if (both_seats && ascii_lower(*candidate.seat) == ascii_lower(*asking_seat))
    return fmt::format(
        "the candidate's recorded author seat ({}) IS the asking seat ({}), so this candidate is "
        "the asker's own tree; a verifying turn reading the tree it authored itself is the Phase "
        "162 three-trees defect",
        *candidate.seat, *asking_seat);
  if (own_root && !both_seats && paths_overlap(candidate.folder, fs::path(*own_root)))
    return fmt::format(
        "the candidate is the SAME LOGICAL TREE as the one the asking turn is standing in, and no "
        "DIFFERENT author seat is recorded for it (author: {}, asker: {}); returning it would "
        "hand the asker its own tree",
        candidate.seat.value_or(std::string(kUnrecorded)),
        asking_seat.value_or(std::string(kUnrecorded)));
  return std::nullopt;
}

// Lexically normal components of a path after the links of its existing part
// are resolved.
std::vector<std::string> canonical_components(const fs::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  // weakly_canonical also accepts a path whose tail does not exist yet. If it fails, the fallback
  // only tidies the text, so links stay unresolved.
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) resolved = path.lexically_normal();
  std::vector<std::string> parts;
  for (const auto& part : resolved) {
    const std::string p = part.string();
    // A trailing slash yields an empty last part. Kept, it would make "/a/b/" fail to match as a
    // prefix of "/a/b/c".
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty() && parts.back() != "/") parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  return parts;
}

}  // namespace

std::string_view view_root_kind_name(ViewRootKind kind) {
  switch (kind) {
    case ViewRootKind::WorkingRoot:
      return "working-root";
    case ViewRootKind::ProjectIdentity:
      return "project-identity";
    case ViewRootKind::VerificationView:
      return "verification-view";
  }
  return "working-root";
}

// An empty lookup uninstalls the current one, leaving a null pointer that registry_candidate reads
// as having no registry.
void install_lane_lease_lookup(LaneLeaseLookup lookup) {
  auto next = lookup ? std::make_shared<const LaneLeaseLookup>(std::move(lookup)) : nullptr;
  std::lock_guard lock(lane_lookup_mutex);
  lane_lookup = std::move(next);
}

// True when the folders are equal or one contains the other. Comparing whole components keeps
// "/w/lane1" and "/w/lane10" apart, although one is a text prefix of the other.
bool paths_overlap(const fs::path& a, const fs::path& b) {
  const auto x = canonical_components(a);
  const auto y = canonical_components(b);
  // Without this test an empty path would be a prefix of everything and so overlap with any
  // folder.
  if (x.empty() || y.empty()) return false;
  const auto& shorter = x.size() <= y.size() ? x : y;
  const auto& longer = x.size() <= y.size() ? y : x;
  return std::equal(shorter.begin(), shorter.end(), longer.begin());
}

// An unparsable board gives an empty list, which a caller cannot tell from a board without cards.
std::vector<CardIntegrationFields> card_integration_fields(std::string_view board_text) {
  std::vector<CardIntegrationFields> out;
  auto board = course::parse_course_cards(board_text);
  if (!board) return out;
  for (std::size_t p = 0; p < board->size(); ++p) {
    const auto& cards = (*board)[p].cards;
    for (std::size_t c = 0; c < cards.size(); ++c) {
      const auto& card = cards[c];
      auto id = card.id();
      // Skipped cards still count in phase_index and card_index, so the indexes address positions
      // on the board, not in the returned list.
      if (!id) continue;
      CardIntegrationFields fields{.id = std::string(*id),
                                   .status = card.status,
                                   .role = card.role,
                                   .phase_index = p,
                                   .card_index = c,
                                   .depends_on = card.depends_on.value_or(std::vector<std::string>{})};
      // A member of the wrong JSON type is treated like a missing one and leaves its field at the
      // default.
      if (auto it = card.other.find("integration");
          it != card.other.end() && it->second.is_object()) {
        const auto& integration = it->second.get_object();
        if (const auto* s = integration.if_contains("status"); s && s->is_string())
          fields.integration_status = std::string(s->get_string());
        if (const auto* d = integration.if_contains("detail"); d && d->is_string())
          fields.integration_detail = std::string(d->get_string());
      }
      if (auto it = card.other.find("landingBlocked");
          it != card.other.end() && it->second.is_bool())
        fields.landing_blocked = it->second.get_bool();
      out.push_back(std::move(fields));
    }
  }
  return out;
}

rt::Task<Result<fs::path>> project_registered_path(db::PoolHandle pool, std::string project_id) {
  // Calls the overload taking a Connection, not the coroutine at the end, which itself relies on
  // this function.
  auto work = [project_id](db::Connection& c) { return root_owner_for_view(c, project_id); };
  co_return co_await pool.run(std::move(work));
}

rt::Task<Result<ResolvedView>> resolve_verification_view(db::PoolHandle pool,
                                                         RootOwnerRequest request) {
  const std::string project_id = request.project_id;
  const auto card_id = present(request.bound_card_id);
  // A blank card id is refused like a missing one, before the database is touched.
  if (!card_id)
    co_return fail(ErrorKind::Conflict,
                   fmt::format("verification-view REFUSED [no-bound-card] for project {}: this "
                               "turn carries no bound card, so there is nothing to resolve a "
                               "verification view from. {}",
                               project_id, kNoFallback));
  const auto asking_seat = present(request.asking_seat);
  const std::string asker = asking_seat.value_or(std::string(kUnrecorded));
  // In a verification request the explicit path is not the answer but the tree the asker stands
  // in, used to reject candidates.
  std::optional<std::string> own_root;
  if (request.explicit_path && !trim_white_space(*request.explicit_path).empty())
    own_root = request.explicit_path;

  std::vector<std::string> reasons, rejected;
  BoardRead board = co_await read_board(pool, project_id);
  // An unreadable board does not end the search: the registry needs no board text and may still
  // offer a tree.
  if (board.reason) reasons.push_back(*board.reason);

  // The order is the priority, since the first acceptable candidate is returned and later
  // producers are not asked.
  static constexpr std::array<std::string_view, 3> kProducers = {"stamp", "registry", "identity"};
  for (std::string_view producer : kProducers) {
    std::optional<Candidate> candidate;
    if (producer == "stamp")
      candidate = co_await stamp_candidate(board.text, *card_id, &reasons);
    else if (producer == "registry")
      candidate = registry_candidate(project_id, *card_id);
    else
      candidate = co_await identity_candidate(pool, board.text, project_id, *card_id, &reasons);
    if (!candidate) continue;
    if (auto rejection = own_tree(*candidate, asking_seat, own_root)) {
      rejected.push_back(fmt::format("{} ({})", producer, *rejection));
      continue;
    }
    QB_DEBUG(kTarget, "verification-view resolved by card", {"project_id", project_id},
             {"card_id", *card_id}, {"asking_seat", asker}, {"source", producer});
    co_return ResolvedView{std::move(candidate->folder), std::move(candidate->seat),
                           std::string(producer)};
  }

  const std::string why = reasons.empty() ? std::string("(none)") : join(reasons, "; ");
  // One rejected candidate is enough for this refusal, even if the other producers offered
  // nothing. With the stamp rejected and the card not merged, the text lists the stamp under
  // Rejected and "not-merged" under Reasons.
  if (!rejected.empty())
    co_return fail(ErrorKind::Conflict,
                   fmt::format("verification-view REFUSED [self-lane-exhausted] for project {}, "
                               "card {}, asking seat {}: every tree that could be resolved for "
                               "this card was the asking turn's own. Rejected: {}. Reasons: {}. {}",
                               project_id, *card_id, asker, join(rejected, " | "), why,
                               kNoFallback));
  co_return fail(ErrorKind::Conflict,
                 fmt::format("verification-view REFUSED [nothing-to-resolve] for project {}, card "
                             "{}, asking seat {}: no producer offered a tree that holds this "
                             "card's work. Reasons: {}. Re-run the writer turn after recreating or "
                             "integrating the missing tree; this REFUSES rather than falling back "
                             "to the caller's own working root.",
                             project_id, *card_id, asker, why));
}

rt::Task<Result<fs::path>> root_owner_for_view(db::PoolHandle pool, RootOwnerRequest request) {
  switch (request.kind) {
    case ViewRootKind::WorkingRoot:
      // The path is returned as given, neither trimmed nor checked for existence. A missing or
      // blank one leads to the registered path below.
      if (request.explicit_path && !trim_white_space(*request.explicit_path).empty())
        co_return fs::path(*request.explicit_path);
      break;
    case ViewRootKind::ProjectIdentity:
      break;
    case ViewRootKind::VerificationView: {
      // A refusal is passed on to the caller and does not reach the registered path below. The
      // request is moved from only in this branch, which always returns, so project_id is still
      // intact at the last line.
      CO_ASSIGN_OR_RETURN(ResolvedView view,
                          co_await resolve_verification_view(pool, std::move(request)));
      co_return std::move(view.folder);
    }
  }
  co_return co_await project_registered_path(pool, request.project_id);
}

}  // namespace qb::worktree
