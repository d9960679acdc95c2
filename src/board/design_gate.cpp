/*
 * Tracks which design run currently holds each key, and supplies the helpers around a design: its
 * snapshot folders, the Designer seat check, the gate's trace record and note, and UTC time text.
 * register_design_run enters a run in a process-wide map and returns a DesignRunGuard, which takes
 * the entry out again when it is destroyed or assigned over. The status functions read the same
 * map, and its mutex is held for each access. The snapshot search deletes the folders that its
 * check refuses, so calling it can change the disk.
 */
#include "board/design_gate.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "core/decision_trace/decision_trace.h"
#include "core/role_id/role_order.h"
#include "core/role_id/seat_key.h"
#include "log/log.h"

namespace qb::course {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quillbark_lib::commands::design_tab::author";

struct RunEntry {
  std::string kind;
  std::string run_id;
};

// Holds at most one run per key. `mutex` guards `runs`, and the entries live only in memory, so
// none survive a restart.
struct RunRegistry {
  std::mutex mutex;
  std::map<std::string, RunEntry, std::less<>> runs;
};

RunRegistry& design_run_registry() {
  static RunRegistry registry;
  return registry;
}

}  // namespace

DesignRunGuard::DesignRunGuard(DesignRunGuard&& other) noexcept
    : key_(std::move(other.key_)), run_id_(std::move(other.run_id_)), armed_(other.armed_) {
  // Only one guard may own an entry. The temporary that register_design_run returns from is
  // destroyed while that function still holds the mutex; being disarmed, it leaves release()
  // before trying to lock it again.
  other.armed_ = false;
}

DesignRunGuard& DesignRunGuard::operator=(DesignRunGuard&& other) noexcept {
  if (this != &other) {
    // The guard's own entry is released first, while key_ and run_id_ still name it. The
    // self-check above keeps a self-move from dropping a live entry.
    release();
    key_ = std::move(other.key_);
    run_id_ = std::move(other.run_id_);
    armed_ = other.armed_;
    other.armed_ = false;
  }
  return *this;
}

DesignRunGuard::~DesignRunGuard() {
  release();
}

void DesignRunGuard::release() {
  if (!armed_) return;
  armed_ = false;
  auto& registry = design_run_registry();
  std::lock_guard lock(registry.mutex);
  auto found = registry.runs.find(key_);
  // The run id is compared as well as the key, so a guard for run "r1" leaves the entry in place
  // if the key now belongs to "r2".
  if (found != registry.runs.end() && found->second.run_id == run_id_) registry.runs.erase(found);
}

std::optional<std::pair<std::string, std::string>> registry_text_pair(std::string_view key) {
  auto& registry = design_run_registry();
  std::lock_guard lock(registry.mutex);
  auto found = registry.runs.find(key);
  if (found == registry.runs.end()) return std::nullopt;
  // The texts are copied while the lock is held, so the result does not refer to an entry that
  // another thread may erase.
  return std::pair{found->second.kind, found->second.run_id};
}

Result<AuthoringStatus> design_authoring_status(std::string project_id) {
  // Finds a run only if it was registered with the project id as its key.
  auto run = registry_text_pair(project_id);
  if (!run) return AuthoringStatus{};
  return AuthoringStatus{true, std::move(run->first), std::move(run->second)};
}

Result<DesignRunGuard> register_design_run(std::string key, std::string kind, std::string run_id) {
  auto& registry = design_run_registry();
  std::lock_guard lock(registry.mutex);
  // The lookup and the insertion share one lock, so two callers cannot both find the key free. Any
  // existing entry refuses the new run, even one of the same kind.
  if (auto found = registry.runs.find(key); found != registry.runs.end())
    return fail(ErrorKind::Conflict, "The Designer is already working on this project (" +
                                         found->second.kind +
                                         "). Wait for it to finish, or stop it first.");
  // `key` and `run_id` are copied here because the guard takes the originals on the next line.
  registry.runs.emplace(key, RunEntry{std::move(kind), run_id});
  return DesignRunGuard(std::move(key), std::move(run_id));
}

fs::path design_snapshot_dir(const fs::path& root, std::string_view snapshot_key) {
  std::string name;
  bool in_wide_char = false;
  for (char c : snapshot_key) {
    // The bytes after the first of a multi-byte character add nothing: the
    // character as a whole becomes one "_".
    const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    // For "a/é b" the slash, the two-byte é and the space each become one "_", giving "a___b".
    // Different keys can share a name: "a b" and "a_b" both give "a_b".
    if (continuation && in_wide_char) continue;
    in_wide_char = (static_cast<unsigned char>(c) & 0x80) != 0;
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name += plain ? c : '_';
  }
  // Without this an empty key would name the "design-snapshots" folder itself, and removing that
  // snapshot would take all the others with it.
  if (name.empty()) name = "_";
  return root / "design-snapshots" / name;
}

void remove_dir_quietly(const fs::path& dir) {
  // With an error code, a failed removal does not throw, and the result is ignored on purpose: the
  // folder may still be there afterwards.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

DesignSnapshotSearch find_design_snapshot(const fs::path& design_dir, const fs::path& snapshot_dir,
                                          const DesignSnapshotCheck& check) {
  DesignSnapshotSearch search;
  std::error_code ec;
  // symlink_status does not follow links, so a link in place of the folder counts as no snapshot,
  // as does a missing folder.
  if (!fs::is_directory(fs::symlink_status(snapshot_dir, ec))) return search;
  // A manifest directly inside makes this folder the snapshot; otherwise each subfolder is a
  // candidate. `check` returns a reason to refuse and nothing to accept. A refused folder is
  // removed whole, without looking at its subfolders.
  if (fs::exists(fs::symlink_status(snapshot_dir / "manifest.json", ec))) {
    if (auto reason = check(design_dir, snapshot_dir)) {
      search.reasons.push_back(std::move(*reason));
      remove_dir_quietly(snapshot_dir);
    } else {
      search.found = snapshot_dir;
    }
    return search;
  }
  std::vector<fs::path> candidates;
  fs::directory_iterator it(snapshot_dir, ec);
  if (ec) return search;
  for (const auto& entry : it) {
    std::error_code entry_ec;
    // A link is no snapshot folder: removing through it would reach outside.
    if (entry.is_directory(entry_ec) && !entry.is_symlink(entry_ec))
      candidates.push_back(entry.path());
  }
  // Directory order is unspecified, so sorting makes the choice repeatable: the first accepted
  // path wins. Later candidates are neither checked nor removed.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& candidate : candidates) {
    auto reason = check(design_dir, candidate);
    if (!reason) {
      search.found = candidate;
      return search;
    }
    search.reasons.push_back(std::move(*reason));
    remove_dir_quietly(candidate);
  }
  return search;
}

rt::Task<bool> design_author_seat(std::shared_ptr<const db::PoolRegistry> registry,
                                  std::string project_id) {
  auto order = co_await agents::fetch_role_order_json(std::move(registry), project_id);
  // A failed fetch and a project with no stored order both go on with this empty list, and
  // role_order_or_default decides which seats it yields.
  std::string text = "[]";
  if (!order) {
    QB_WARN(kTarget, "design authoring: role_order_json fetch failed; assuming no Designer seat",
            {"project_id", project_id}, {"error", order.error().message()});
  } else if (*order) {
    text = **order;
  }
  const RoleId designer = RoleId::custom("designer");
  for (const auto& key : agents::role_order_or_default(text))
    if (agents::role_id_from_seat_key(key) == designer) co_return true;
  co_return false;
}

void design_gate_proceed_record(std::string_view project_id, std::string_view reason,
                                bool recorded) {
  decision_trace::record_decision_trace(
      "design_gate_proceed",
      boost::json::object{{"project_id", project_id}, {"reason", reason}, {"recorded", recorded}});
}

std::string_view design_gate_note_text() {
  return "quillbark:design-gate: This design is waiting for your decision. Open the Design tab "
         "and choose Build this or Revise.";
}

std::string utc_time_string(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // Fractions of a second are cut off, and times before 1970 become the epoch itself. 90061
  // seconds is one day plus 3661 seconds, giving "1970-01-02T01:01:01Z".
  auto seconds = duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  if (seconds < 0) seconds = 0;
  const sys_seconds stamp{std::chrono::seconds(seconds)};
  const auto day = floor<days>(stamp);
  const year_month_day date{day};
  const hh_mm_ss time{stamp - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::string utc_now_string() {
  return utc_time_string(std::chrono::system_clock::now());
}

}  // namespace qb::course
