/*
 * Cuts text at character borders, reads a board's text into a strict view of card ids and
 * statuses, and finds a project's folder through the database pool. The parse gives up on the
 * whole text at the first phase or card that does not fit, so a caller gets a full view or
 * nothing.
 */
#include "board/board_helpers.h"

#include <fmt/format.h>

#include "core/project_files/root_owner.h"
#include "util/json/parse.h"
#include "util/text.h"

namespace qb::course {

namespace {

rt::Task<Result<std::filesystem::path>> root_on(db::PoolHandle pool, std::string project_id) {
  auto work = [project_id = std::move(project_id)](db::Connection& c) {
    return worktree::root_owner_for_view(c, project_id);
  };
  co_return co_await pool.run(std::move(work));
}

}  // namespace

std::string truncate_chars_marked(std::string_view text, std::size_t limit) {
  std::size_t count = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so the count and the cut go by lead bytes
    // and no character is split. With limit 2, "aéb" has lead bytes at 0, 1 and 3: the cut is 3
    // and the note reports 1 char.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) cut = i;
    ++count;
  }
  if (count <= limit) return std::string(text);
  return fmt::format("{}\n[... truncated {} chars ...]", text.substr(0, cut), count - limit);
}

bool is_autonomous_level(std::string_view level) {
  return level == "autonomous";
}

std::optional<std::vector<MaterializedPhaseWithStatus>> parse_phases_with_status(
    std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<MaterializedPhaseWithStatus> out;
  for (const auto& p : value->get_array()) {
    const auto* phase = p.if_object();
    const auto* cards = phase ? phase->if_contains("cards") : nullptr;
    // An empty cards array is accepted and gives a phase without cards; a missing one fails the
    // whole text.
    if (!cards || !cards->is_array()) return std::nullopt;
    MaterializedPhaseWithStatus view;
    for (const auto& c : cards->get_array()) {
      const auto* card = c.if_object();
      const auto* id = card ? card->if_contains("id") : nullptr;
      const auto* status = card ? card->if_contains("status") : nullptr;
      if (!id || !id->is_string() || !status || !status->is_string()) return std::nullopt;
      view.cards.push_back({std::string(id->get_string()), std::string(status->get_string())});
    }
    out.push_back(std::move(view));
  }
  return out;
}

void done_card_ids(const std::vector<MaterializedCardWithStatus>& cards,
                   std::set<std::string>& out) {
  for (const auto& c : cards)
    if (c.status == "done") out.insert(c.id);
}

rt::Task<Result<std::filesystem::path>> resolve_project_root(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id) {
  // Copies project_id on each call instead of moving it, so the operation can run again after a
  // pool time-out.
  auto op = [project_id](db::PoolHandle pool) { return root_on(std::move(pool), project_id); };
  co_return co_await db::acquire_db_conn_with_backoff(registry, project_id, "project root",
                                                      std::move(op));
}

}  // namespace qb::course
