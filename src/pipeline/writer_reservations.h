#pragma once
// One writer per working tree. The holder lookup reads the project's running
// turns and the admissions still between their writer check and the record of
// their turn: each such admission holds a reservation, so two Coder
// admissions on one tree cannot both pass the check before either is
// recorded. A reservation ends when the turn is recorded (it then holds the
// tree as a running turn) or when its admission refuses.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board/dispatcher_map.h"
#include "core/role_id/role_id.h"

namespace qb::pipeline {

// The tree a writer works in: the main checkout (not isolated) or its own
// lane worktree at `working_dir`.
struct WriterTree {
  bool isolated = false;
  std::string working_dir;
};

// Lexically normal, no trailing separator.
std::string normalise_tree_path(std::string_view path);
// Neither lies inside the other; false when either is empty.
bool paths_do_not_overlap(std::string_view a, std::string_view b);

// Reviewer and Researcher turns are never writers.
bool role_writes(const RoleId& role);

// The session of the first running writer holding the tree, for a writer role.
std::optional<std::string> writer_tree_holder(const std::vector<agents::RunningRoleTurn>& turns,
                                              const RoleId& role, const WriterTree& tree);

class WriterReservations {
 public:
  // Under one lock: the holder among the project's running turns (read from
  // `live` under that same lock, so a turn recorded meanwhile is seen either
  // as running or as still reserved) and the reservations of the project, or
  // else a new reservation (its id, which also stands for its session until
  // the session is known). Lock order: this lock, then the live map's.
  struct Claim {
    std::optional<std::string> held_by;
    std::uint64_t reservation = 0;
  };
  Claim check_and_reserve(const std::string& project_id,
                          agents::DispatcherMap& live, const RoleId& role,
                          const WriterTree& tree, std::optional<std::string> card_id);
  // The admission's session is known: the reservation names it from now on.
  void name_session(std::uint64_t reservation, std::string session_id);
  void release(std::uint64_t reservation);
  // The turn of `session_id` is recorded as running: its reservation ends.
  void release_session(const std::string& project_id, const std::string& session_id);
  std::size_t count(const std::string& project_id);

 private:
  struct Entry {
    std::string project_id;
    std::string holder;
    WriterTree tree;
    std::optional<std::string> card_id;
  };
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace qb::pipeline
