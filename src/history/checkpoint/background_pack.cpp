#include "history/checkpoint/background_pack.h"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "history/checkpoint/checkpoint_before_turn.h"
#include "history/checkpoint/repository_facts.h"
#include "log/log.h"
#include "util/rt/cancel_token.h"
#include "util/rt/notify.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::time_machine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::time_machine::checkpoint";

struct PackRun {
  std::string folder_key{};
  std::shared_ptr<rt::CancelToken> stop = std::make_shared<rt::CancelToken>();
  std::shared_ptr<rt::AsyncEvent> done = std::make_shared<rt::AsyncEvent>();
};

std::mutex& runs_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, std::shared_ptr<PackRun>>& runs() {
  static std::map<std::string, std::shared_ptr<PackRun>> map;
  return map;
}

// The stops asked for, of any repository, counted under runs_mutex: a start
// that sees the count move while it asked its guards does not start.
std::uint64_t stop_count = 0;
std::uint64_t stops_seen() {
  std::lock_guard lock(runs_mutex());
  return stop_count;
}

// The checks started and not yet answered, under runs_mutex: until one has
// answered nobody knows which repository it packs, so settling waits for all.
std::vector<std::shared_ptr<rt::AsyncEvent>>& pending_checks() {
  static std::vector<std::shared_ptr<rt::AsyncEvent>> checks;
  return checks;
}

std::string key_of(const fs::path& common_dir) { return common_dir.lexically_normal().string(); }

bool hex_name(std::string_view name, std::size_t size) {
  return name.size() == size && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The loose object ids under `objects_dir`, one a line.
std::string loose_object_ids(const fs::path& objects_dir) {
  std::string ids;
  std::error_code ec;
  for (fs::directory_iterator dir(objects_dir, ec), end; !ec && dir != end; dir.increment(ec)) {
    const std::string prefix = dir->path().filename().string();
    if (!hex_name(prefix, 2)) continue;
    std::error_code inner;
    for (fs::directory_iterator it(dir->path(), inner); !inner && it != end; it.increment(inner)) {
      const std::string rest = it->path().filename().string();
      if (hex_name(rest, 38) && it->is_regular_file(inner)) ids += prefix + rest + "\n";
    }
  }
  return ids;
}

// One thread and a bounded delta window: the pack waits on nobody and should
// not crowd the machine either. Nothing is deleted that a pack does not hold.
rt::Task<GitOutcome> pack_steps(CheckpointContext ctx, fs::path folder, fs::path objects_dir) {
  const std::vector<std::string> gentle{"-c", "pack.threads=1", "-c", "pack.windowMemory=256m"};
  // The objects the refs reach, with their names for the delta search;
  // without -a only loose ones, and -d then drops their loose copies.
  std::vector<std::string> repack = gentle;
  repack.insert(repack.end(), {"repack", "-d", "-q"});
  GitOutcome out = co_await checkpoint_git(ctx, folder, std::move(repack));
  if (!out.ok()) co_return out;
  // What is left loose no ref reaches (the snapshots of checkpoints pruned
  // since): packed as well, so that git's own clean-up finds it compact.
  std::string ids = loose_object_ids(objects_dir);
  if (ids.empty()) co_return out;
  std::vector<std::string> pack = gentle;
  pack.insert(pack.end(), {"pack-objects", "-q", "--incremental", (objects_dir / "pack" / "pack").string()});
  out = co_await checkpoint_git(ctx, folder, std::move(pack), std::nullopt, false, std::move(ids));
  if (!out.ok()) co_return out;
  std::vector<std::string> prune{"prune-packed", "-q"};
  co_return co_await checkpoint_git(ctx, folder, std::move(prune));
}

rt::Task<void> run_pack(CheckpointContext ctx, fs::path folder, fs::path objects_dir,
                        std::string key, std::shared_ptr<PackRun> run) {
  using namespace boost::asio::experimental::awaitable_operators;
  ctx.git_limit = kPackGitLimit;
  auto packing = pack_steps(ctx, folder, objects_dir);
  auto ended = co_await (std::move(packing) || run->stop->wait());
  if (ended.index() == 1)
    QB_INFO(kTarget, "background pack stopped", {"folder", folder.string()});
  else if (const GitOutcome& out = std::get<0>(ended); !out.ok())
    QB_WARN(kTarget, "background pack failed", {"folder", folder.string()},
            {"error", checkpoint_git_error_text(out)});
  else
    QB_INFO(kTarget, "background pack done", {"folder", folder.string()});
  {
    std::lock_guard lock(runs_mutex());
    auto found = runs().find(key);
    if (found != runs().end() && found->second == run) runs().erase(found);
  }
  run->done->set();
}

}  // namespace

std::uint64_t loose_object_bytes(const fs::path& objects_dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator dir(objects_dir, ec), end; !ec && dir != end; dir.increment(ec)) {
    if (!hex_name(dir->path().filename().string(), 2)) continue;
    std::error_code inner;
    for (fs::directory_iterator it(dir->path(), inner); !inner && it != end; it.increment(inner)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
        total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

rt::Task<PackStart> start_background_pack(CheckpointContext ctx, fs::path folder,
                                          PackGuards guards, std::uint64_t threshold) {
  auto facts = co_await repository_facts(ctx, folder);
  if (!facts) co_return PackStart::NotARepository;
  const std::string key = key_of(facts->common_dir);
  {
    std::lock_guard lock(runs_mutex());
    if (runs().contains(key)) co_return PackStart::AlreadyRunning;
  }
  if (loose_object_bytes(facts->common_dir / "objects") <= threshold)
    co_return PackStart::BelowThreshold;
  // Only while no turn checkpoint or restore holds the checkpoint lock, and
  // registered only when no stop came while the guards were asked: work
  // under way keeps the pack from starting, work that begins later finds it
  // and stops it.
  auto held = checkpoint_lock().try_lock();
  if (!held) co_return PackStart::Busy;
  const std::uint64_t stops_before = stops_seen();
  if ((guards.turn_running && guards.turn_running()) || (guards.lease_free && !guards.lease_free()))
    co_return PackStart::Busy;
  auto run = std::make_shared<PackRun>();
  run->folder_key = key_of(folder);
  {
    std::lock_guard lock(runs_mutex());
    if (stop_count != stops_before) co_return PackStart::Busy;
    if (!runs().emplace(key, run).second) co_return PackStart::AlreadyRunning;
  }
  rt::spawn_detached("background pack",
                     run_pack(ctx, folder, facts->common_dir / "objects", key, run));
  co_return PackStart::Started;
}

namespace {
// Answers the check however it ends, a throw included.
struct CheckAnswered {
  std::shared_ptr<rt::AsyncEvent> done;
  explicit CheckAnswered(std::shared_ptr<rt::AsyncEvent> d) : done(std::move(d)) {}
  CheckAnswered(const CheckAnswered&) = delete;
  CheckAnswered& operator=(const CheckAnswered&) = delete;
  ~CheckAnswered() {
    {
      std::lock_guard lock(runs_mutex());
      std::erase(pending_checks(), done);
    }
    done->set();
  }
};

rt::Task<void> start_when_due(CheckpointContext ctx, fs::path folder, PackGuards guards,
                              std::shared_ptr<rt::AsyncEvent> done) {
  const CheckAnswered answered{std::move(done)};
  (void)co_await start_background_pack(std::move(ctx), std::move(folder), std::move(guards));
}
}  // namespace

void pack_loose_objects_when_due(CheckpointContext ctx, fs::path folder, PackGuards guards) {
  auto done = std::make_shared<rt::AsyncEvent>();
  {
    std::lock_guard lock(runs_mutex());
    pending_checks().push_back(done);
  }
  rt::spawn_detached("background pack check", start_when_due(std::move(ctx), std::move(folder),
                                                             std::move(guards), std::move(done)));
}

void stop_background_pack(const fs::path& folder_or_common_dir) {
  const std::string key = key_of(folder_or_common_dir);
  std::lock_guard lock(runs_mutex());
  ++stop_count;
  for (const auto& [common, run] : runs())
    if (common == key || run->folder_key == key) run->stop->cancel();
}

rt::Task<void> background_pack_settled(fs::path common_dir) {
  std::vector<std::shared_ptr<rt::AsyncEvent>> checks;
  {
    std::lock_guard lock(runs_mutex());
    checks = pending_checks();
  }
  for (const auto& check : checks) co_await check->wait();
  std::shared_ptr<PackRun> run;
  {
    std::lock_guard lock(runs_mutex());
    auto found = runs().find(key_of(common_dir));
    if (found != runs().end()) run = found->second;
  }
  if (run) co_await run->done->wait();
}

}  // namespace qb::time_machine
