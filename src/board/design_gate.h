#pragma once
// What the design gate and the Design tab's runs share besides the board
// holds: one design run per project at a time, the snapshot folders and
// their discovery, whether the crew has a Designer seat, the gate's trace
// and note text, and the UTC time stamps of the holds.
//
//   auto guard = register_design_run(project_id, "import", new_uuid());
//   if (!guard) return refuse(guard.error());   // names the run in flight
//   ...                                         // the entry goes with the guard

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::course {

// Removes the project's entry on destruction, only while it still carries
// this run id: an older run's guard never removes a newer run.
class DesignRunGuard {
 public:
  DesignRunGuard(std::string key, std::string run_id)
      : key_(std::move(key)), run_id_(std::move(run_id)) {}
  DesignRunGuard(DesignRunGuard&& other) noexcept;
  DesignRunGuard& operator=(DesignRunGuard&& other) noexcept;
  DesignRunGuard(const DesignRunGuard&) = delete;
  DesignRunGuard& operator=(const DesignRunGuard&) = delete;
  ~DesignRunGuard();

  const std::string& key() const { return key_; }
  const std::string& run_id() const { return run_id_; }

 private:
  void release();
  std::string key_;
  std::string run_id_;
  bool armed_ = true;
};

// The (kind, run id) of the project's run in flight, copied.
std::optional<std::pair<std::string, std::string>> registry_text_pair(std::string_view key);

struct AuthoringStatus {
  bool in_flight = false;
  // As the run's starter registered it: "import", "a new design request",
  // "a revision of the '…' screen".
  std::optional<std::string> label;
  std::optional<std::string> run_id;
};
QB_JSON_RECORD(AuthoringStatus, field("inFlight", &AuthoringStatus::in_flight),
               field("label", &AuthoringStatus::label), field("runId", &AuthoringStatus::run_id))

// The command (synchronous): the project's design run in flight, if any.
Result<AuthoringStatus> design_authoring_status(std::string project_id);

// Refuses at once, naming the kind of the run in flight.
Result<DesignRunGuard> register_design_run(std::string key, std::string kind, std::string run_id);

// root/"design-snapshots"/<key, every character but ASCII letters, digits
// and "-" as "_"; "_" for an empty key>.
std::filesystem::path design_snapshot_dir(const std::filesystem::path& root,
                                          std::string_view snapshot_key);

// The Design tab's check of one candidate folder: none when it is a valid
// snapshot, else the reason.
using DesignSnapshotCheck = std::function<std::optional<std::string>(
    const std::filesystem::path& design_dir, const std::filesystem::path& candidate)>;

struct DesignSnapshotSearch {
  std::optional<std::filesystem::path> found;
  std::vector<std::string> reasons;  // of the invalid candidates, each removed
};

// The folder itself when it holds "manifest.json", else its sub-folders in
// path order; invalid candidates met on the way are removed. Never fails.
DesignSnapshotSearch find_design_snapshot(const std::filesystem::path& design_dir,
                                          const std::filesystem::path& snapshot_dir,
                                          const DesignSnapshotCheck& check);

void remove_dir_quietly(const std::filesystem::path& dir);

// Whether the project's role order seats the custom role "designer"; an
// unreadable role order counts as none (with a warning).
rt::Task<bool> design_author_seat(std::shared_ptr<const db::PoolRegistry> registry,
                                  std::string project_id);

// The "design_gate_proceed" decision trace.
void design_gate_proceed_record(std::string_view project_id, std::string_view reason,
                                bool recorded);

std::string_view design_gate_note_text();

// "YYYY-MM-DDTHH:MM:SSZ"; a time before 1970 reads as the epoch.
std::string utc_time_string(std::chrono::system_clock::time_point at);
std::string utc_now_string();

}  // namespace qb::course
