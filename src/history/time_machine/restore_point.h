#pragma once
// Restore points: permanent snapshots of a project's whole working tree that
// the user makes by hand, kept as lightweight tags "quillbark-restore-<local
// stamp>" on a commit whose parent is HEAD. Making one moves nothing the user
// sees: working tree, index, HEAD and branch stay as they were.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "history/checkpoint/checkpoint_git.h"
#include "history/time_machine/inspect.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::time_machine {

inline constexpr std::string_view kRestorePointPrefix = "quillbark-restore-";
inline constexpr int kRestorePointAttempts = 20;

struct RestorePoint {
  std::string name{};
  std::string sha{};
  std::string made_at{};
};
QB_JSON_RECORD(RestorePoint, field("name", &RestorePoint::name), field("sha", &RestorePoint::sha),
               field("madeAt", &RestorePoint::made_at))

struct RestorePointList {
  std::string root{};
  std::vector<RestorePoint> points{};
};
QB_JSON_RECORD(RestorePointList, field("root", &RestorePointList::root),
               field("points", &RestorePointList::points))

// "%Y-%m-%d-%H%M%S" in local time.
std::string restore_point_stamp(std::chrono::system_clock::time_point t);
// Attempt 1: prefix + stamp; attempt n: prefix + stamp + "-" + n.
std::string restore_point_name(std::string_view stamp, int attempt);

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The snapshot starts from a copy of the project's kept checkpoint index
// where that index is exact, so files the turns' checkpoints already read are
// not read again; no lock is taken.
rt::Task<Result<RestorePoint>> create_restore_point(CheckpointContext ctx, std::string project_id,
                                                    std::filesystem::path folder,
                                                    std::chrono::system_clock::time_point now);
rt::Task<RestorePointList> list_restore_points(CheckpointContext ctx, std::filesystem::path folder);

rt::Task<Result<RestorePoint>> project_restore_point_create(Registry db, std::string project_id);
rt::Task<Result<RestorePointList>> project_restore_point_list(Registry db, std::string project_id);

}  // namespace qb::time_machine
