#pragma once
// Looking at a project's checkpoints: which ones are kept, and how the
// project folder now differs from one of them, file by file. Nothing here
// takes the checkpoint lock or any admission: a look may run while a turn or
// a restore works on the project.
//
//   CO_ASSIGN_OR_RETURN(auto refs, co_await list_checkpoints(ctx, folder, project_id));
//   CO_ASSIGN_OR_RETURN(auto view, co_await checkpoint_view(ctx, folder, id, seq, sha));

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "history/checkpoint/checkpoint_git.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/json/tagged.h"
#include "util/rt/task.h"

namespace qb::time_machine {

enum class ChangeKind { Added, Changed, Deleted };
QB_JSON_ENUM(ChangeKind, {ChangeKind::Added, "added"}, {ChangeKind::Changed, "changed"},
             {ChangeKind::Deleted, "deleted"})

// One file that differs between a checkpoint and the project folder now.
// Ordered by path (bytes), then kind in the order added, changed, deleted.
struct ChangedFile {
  std::string path{};
  ChangeKind kind = ChangeKind::Changed;
  friend bool operator==(const ChangedFile&, const ChangedFile&) = default;
  friend auto operator<=>(const ChangedFile&, const ChangedFile&) = default;
};
QB_JSON_RECORD(ChangedFile, field("path", &ChangedFile::path), field("kind", &ChangedFile::kind))

// A kept checkpoint, as its view tells it ("state":"kept" in CheckpointAt).
struct CheckpointView {
  static constexpr std::string_view kTag = "kept";
  std::uint64_t seq = 0;
  std::string sha{};
  std::string made_at{};
  std::optional<std::string> first_line{};
  std::vector<ChangedFile> changed{};
};
QB_JSON_RECORD(CheckpointView, field("seq", &CheckpointView::seq),
               field("sha", &CheckpointView::sha), field("madeAt", &CheckpointView::made_at),
               field("firstLine", &CheckpointView::first_line),
               field("changed", &CheckpointView::changed))

struct GoneCheckpoint {
  static constexpr std::string_view kTag = "gone";
};
using CheckpointAt = std::variant<CheckpointView, GoneCheckpoint>;
inline constexpr std::string_view kCheckpointStateKey = "state";

struct LastCheckpoint {
  std::uint64_t seq = 0;
  std::string made_at{};
  std::optional<std::string> first_line{};
  std::string checkpoint_sha{};
  std::vector<ChangedFile> files{};
};
QB_JSON_RECORD(LastCheckpoint, field("seq", &LastCheckpoint::seq),
               field("madeAt", &LastCheckpoint::made_at),
               field("firstLine", &LastCheckpoint::first_line),
               field("checkpointSha", &LastCheckpoint::checkpoint_sha),
               field("files", &LastCheckpoint::files))

// Sorted in the order above, equal entries once.
void sort_changed_files(std::vector<ChangedFile>& files);

// The kept checkpoints of the project, by seq ascending; a ref whose name
// after the prefix is not a number (before-restore/...) is not one of them.
rt::Task<Result<std::vector<CheckpointRef>>> list_checkpoints(CheckpointContext ctx,
                                                              std::filesystem::path folder,
                                                              std::string project_id);

// Every file inside the folder that differs between the checkpoint commit and
// the tree, sorted; a rename is one deleted and one added file.
rt::Task<Result<std::vector<ChangedFile>>> changed_files_since(CheckpointContext ctx,
                                                               std::filesystem::path folder,
                                                               std::string checkpoint,
                                                               std::string tree);

// Reads name-status -z output as (status, path) pairs; an incomplete pair ends it.
std::vector<ChangedFile> parse_name_status_z(std::string_view bytes);

rt::Task<Result<CheckpointView>> checkpoint_view(CheckpointContext ctx,
                                                 std::filesystem::path folder,
                                                 std::string project_id, std::uint64_t seq,
                                                 std::string sha);

// The project's registered folder, as the checkpoint commands read it:
// "There is no project with this id." or "read project: {error}".
rt::Task<Result<std::filesystem::path>> checkpoint_project_folder(db::PoolHandle pool,
                                                                  std::string project_id);

using Registry = cmd::State<db::PoolRegistry>;

rt::Task<Result<CheckpointAt>> checkpoint_at(Registry db, std::string project_id,
                                             std::uint64_t seq);
rt::Task<Result<std::optional<LastCheckpoint>>> checkpoint_last(Registry db,
                                                                std::string project_id);

}  // namespace qb::time_machine

namespace qb::json {
template <>
struct Codec<time_machine::CheckpointAt>
    : InternallyTagged<time_machine::CheckpointAt, time_machine::kCheckpointStateKey> {};
}  // namespace qb::json
