#pragma once
// Checkpoints write their objects loose and uncompressed: quick to write, but
// every version of a changed file is kept whole, and a restore's
// before-restore snapshot keeps the changed files once more. Once a
// repository's loose objects pass kPackLooseBytes they are packed, with
// deltas, in the background: only once the work that held the project's
// stage admission lease has let it go, never while that lease is held or an
// agent of the project is in a turn; a turn checkpoint or a restore that
// begins stops a pack under way (git keeps every object until the new pack
// holds it, so a stopped pack loses nothing).
//
//   auto started = co_await start_background_pack(ctx, folder, guards);
//   ...
//   stop_background_pack(facts.common_dir);   // before work that must not wait
//   co_await background_pack_settled(facts.common_dir);   // tests and the bench

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "history/checkpoint/checkpoint_git.h"
#include "util/rt/task.h"

namespace qb::time_machine {

inline constexpr std::uint64_t kPackLooseBytes = std::uint64_t{64} << 20;
inline constexpr std::chrono::minutes kPackGitLimit{10};

// What the layers above know at the moment the pack would start.
struct PackGuards {
  // The project's stage admission lease could be taken now.
  std::function<bool()> lease_free{};
  std::function<bool()> turn_running{};
};

enum class PackStart { Started, BelowThreshold, AlreadyRunning, Busy, NotARepository };

// The bytes of the loose object files under `objects_dir`.
std::uint64_t loose_object_bytes(const std::filesystem::path& objects_dir);

// Starts the background pack of the repository of `folder` when its loose
// objects pass `threshold`, no pack of it runs, no turn runs and the lease is
// free; answers which of these held.
rt::Task<PackStart> start_background_pack(CheckpointContext ctx, std::filesystem::path folder,
                                          PackGuards guards,
                                          std::uint64_t threshold = kPackLooseBytes);

// start_background_pack for callers that go on at once: the check runs on
// its own strand, off the caller's path.
void pack_loose_objects_when_due(CheckpointContext ctx, std::filesystem::path folder,
                                 PackGuards guards);

// Stops the pack under way of the repository whose common git folder is
// `path`, or that was started for the folder `path`.
void stop_background_pack(const std::filesystem::path& path);

// Returns once no check started by pack_loose_objects_when_due is still
// unanswered and no pack of that repository runs.
rt::Task<void> background_pack_settled(std::filesystem::path common_dir);

}  // namespace qb::time_machine
