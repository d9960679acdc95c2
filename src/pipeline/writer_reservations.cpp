/*
 * Finds out who already writes in a working tree and books the tree for an admission that finds it
 * free. check_and_reserve looks at the running turns, then at the other reservations, and adds its
 * entry only if neither holds the tree, all under one mutex that the other methods take too. A
 * booking does not expire: release or release_session has to end it.
 */
#include "pipeline/writer_reservations.h"

#include <filesystem>

namespace qb::pipeline {

std::string normalise_tree_path(std::string_view path) {
  if (path.empty()) return {};
  // Works on the text alone, so symbolic links are not resolved. "/a/b/../c/" becomes "/a/c", and
  // "/" stays as it is.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool paths_do_not_overlap(std::string_view a, std::string_view b) {
  const std::string x = normalise_tree_path(a);
  const std::string y = normalise_tree_path(b);
  if (x.empty() || y.empty()) return false;
  auto inside = [](const std::string& inner, const std::string& outer) {
    if (inner == outer) return true;
    if (outer == "/") return true;
    // The separator test keeps "/a/bc" from counting as inside "/a/b". Root is handled above
    // because it already ends in the separator.
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           inner[outer.size()] == '/';
  };
  return !inside(x, y) && !inside(y, x);
}

// Roles are writers unless excluded here, so the Lead and custom roles count.
bool role_writes(const RoleId& role) {
  return role != RoleId::reviewer() && role != RoleId::researcher();
}

namespace {

// The main checkout is a single tree, so its paths are not compared. Lanes clash only on equal
// paths, not on nested ones.
bool holds(const WriterTree& held, const WriterTree& wanted) {
  if (!wanted.isolated) return !held.isolated;
  return held.isolated &&
         normalise_tree_path(held.working_dir) == normalise_tree_path(wanted.working_dir);
}

}  // namespace

std::optional<std::string> writer_tree_holder(const std::vector<agents::RunningRoleTurn>& turns,
                                              const RoleId& role, const WriterTree& tree) {
  if (!role_writes(role)) return std::nullopt;
  for (const auto& turn : turns) {
    // One writing role is enough: a Reviewer turn that also stands for the Coder holds its tree.
    bool writer = role_writes(turn.role);
    for (const RoleId& r : turn.roles) writer = writer || role_writes(r);
    if (!writer) continue;
    if (holds(WriterTree{turn.isolated, turn.working_dir}, tree)) return turn.session_id;
  }
  return std::nullopt;
}

WriterReservations::Claim WriterReservations::check_and_reserve(
    const std::string& project_id, agents::DispatcherMap& live, const RoleId& role,
    const WriterTree& tree, std::optional<std::string> card_id) {
  if (!role_writes(role)) return {};
  std::lock_guard lock(mutex_);
  const std::vector<agents::RunningRoleTurn> turns =
      live.with_existing(project_id, [](agents::ActivePipeline& e) { return e.turns; })
          .value_or(std::vector<agents::RunningRoleTurn>{});
  if (auto holder = writer_tree_holder(turns, role, tree)) return {holder, 0};
  for (const auto& [id, entry] : entries_)
    if (entry.project_id == project_id && holds(entry.tree, tree)) return {entry.holder, 0};
  // Ids start at 1, so 0 in a claim means that nothing was reserved, and releasing 0 erases
  // nothing.
  const std::uint64_t id = ++next_;
  entries_.emplace(id, Entry{project_id, "admission-" + std::to_string(id), tree,
                             std::move(card_id)});
  return {std::nullopt, id};
}

// An id that was already released is ignored.
void WriterReservations::name_session(std::uint64_t reservation, std::string session_id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(reservation); it != entries_.end())
    it->second.holder = std::move(session_id);
}

void WriterReservations::release(std::uint64_t reservation) {
  std::lock_guard lock(mutex_);
  entries_.erase(reservation);
}

// Matches on the holder's name, so a real session id finds its entry only after name_session has
// replaced the "admission-" placeholder.
void WriterReservations::release_session(const std::string& project_id,
                                         const std::string& session_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& kv) {
    return kv.second.project_id == project_id && kv.second.holder == session_id;
  });
}

std::size_t WriterReservations::count(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, entry] : entries_) n += entry.project_id == project_id;
  return n;
}

}  // namespace qb::pipeline
