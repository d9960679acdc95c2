#pragma once
// The GSD admission: the one table that says, per project, what touches the
// project's GSD state right now (chain checks, GSD reads, workspace effects,
// flushes and send leases) and whether the installed kit is being changed,
// so that each of them can wait, refuse, or go ahead and mark itself. Every
// mark is an object whose drop clears it.
//
//   auto mark = begin_kit_change(admission);   // refusal kinds 0, 1, 3
//   if (!mark) return failure_code_for_kit_change_refusal(mark.error());

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/rt/notify.h"

namespace qb::gsd {

struct LeaseMarks {
  bool active = false;      // held by the workspace code
  bool background = false;  // background tasks only
};

struct AdmissionTable {
  // No chain check may begin before it.
  std::optional<std::chrono::steady_clock::time_point> not_before;
  std::set<std::string, std::less<>> checks_in_flight;
  std::set<std::string, std::less<>> kit_uses_in_flight;
  // One entry per running effect or flush: a project stays in while any runs.
  std::multiset<std::string, std::less<>> effects_running;
  std::multiset<std::string, std::less<>> flushes_running;
  std::map<std::string, std::map<std::uint64_t, LeaseMarks>, std::less<>> leases;
  std::set<std::string, std::less<>> held_projects;
  std::uint64_t next_lease_id = 0;
  bool kit_being_changed = false;
  // Closed: no stage admission lease is given any more.
  bool closed = false;
  // The projects whose repository a lease holder is changing now (a save, a
  // push or pull, a checkpoint restore, a cascade undo).
  std::set<std::string, std::less<>> repository_leases;
};

// The table behind one lock, held only for one test and update, never across
// a wait. Taken inside the chain registry's lock, never the other way round.
class GsdAdmission {
 public:
  std::mutex mutex;
  AdmissionTable table;
  // Raised when a send lease is dropped: one waiter, or the next to wait.
  rt::Notify lease_released;
  // Raised for every waiter when a kit change ends.
  rt::Notify changed;
  // The time the not-before mark is compared with.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Moves only; dropping one clears its mark.
class AdmissionMark {
 public:
  AdmissionMark() = default;
  AdmissionMark(AdmissionMark&& other) noexcept = default;
  AdmissionMark& operator=(AdmissionMark&& other) noexcept;
  AdmissionMark(const AdmissionMark&) = delete;
  AdmissionMark& operator=(const AdmissionMark&) = delete;
  ~AdmissionMark() { release(); }

  const std::string& project_id() const { return project_id_; }
  void release();

 protected:
  enum class Kind : std::uint8_t { CheckHold, KitUse, KitChange, SendLease, Effect, Flush };
  AdmissionMark(Kind kind, std::shared_ptr<GsdAdmission> admission, std::string project_id,
                std::uint64_t lease_id = 0)
      : kind_(kind),
        admission_(std::move(admission)),
        project_id_(std::move(project_id)),
        lease_id_(lease_id) {}

  Kind kind_ = Kind::CheckHold;
  std::shared_ptr<GsdAdmission> admission_;
  std::string project_id_;
  std::uint64_t lease_id_ = 0;

  friend class AdmissionMarks;
};

// A chain check of the project is in flight while it is held.
class CheckAdmissionHold : public AdmissionMark {
  using AdmissionMark::AdmissionMark;
  friend class AdmissionMarks;
};
// A GSD read or change of the project holds the kit.
class KitUseLock : public AdmissionMark {
  using AdmissionMark::AdmissionMark;
  friend class AdmissionMarks;
};
// The installed kit is being changed.
class KitChangeMark : public AdmissionMark {
  using AdmissionMark::AdmissionMark;
  friend class AdmissionMarks;
};
// A message being delivered into a chat of the project.
class SendLease : public AdmissionMark {
 public:
  std::uint64_t lease_id() const { return lease_id_; }

 private:
  using AdmissionMark::AdmissionMark;
  friend class AdmissionMarks;
};
// A workspace effect, or a workspace flush, of the project is running.
class EffectRunningMark : public AdmissionMark {
  using AdmissionMark::AdmissionMark;
  friend class AdmissionMarks;
};
class FlushRunningMark : public AdmissionMark {
  using AdmissionMark::AdmissionMark;
  friend class AdmissionMarks;
};

// Refusal kinds of the kit-side services, as their callers branch on them.
inline constexpr std::uint8_t kRefusedBusy = 0;
inline constexpr std::uint8_t kRefusedChainRunning = 1;
inline constexpr std::uint8_t kRefusedKitChanging = 2;
inline constexpr std::uint8_t kRefusedProjectActivity = 3;

// 2 while the kit is being changed; 0 while the project has effects or
// flushes running, an active send lease, is held, is before its not-before
// time, or already has a check in flight.
std::expected<CheckAdmissionHold, std::uint8_t> take_check_admission(
    const std::shared_ptr<GsdAdmission>& admission, std::string_view project_id);

// 0 while another kit change runs; 1 while any chain check or kit use is in
// flight; 3 while any effect or flush runs, or any project holds an active
// send lease that is not background-only.
std::expected<KitChangeMark, std::uint8_t> begin_kit_change(
    const std::shared_ptr<GsdAdmission>& admission);

// 2 while the kit is being changed; 0 while a check of the project is in
// flight or the project already holds the lock.
std::expected<KitUseLock, std::uint8_t> take_kit_use_lock(
    const std::shared_ptr<GsdAdmission>& admission, std::string_view project_id);

// Typed commands' lease (both marks clear), or the first refusal code of
// "effect-running", "flush-running", "send-back-running", "background-tasks".
std::expected<SendLease, std::string_view> take_send_lease(
    const std::shared_ptr<GsdAdmission>& admission, std::string_view project_id);

// Under the admission lock: any lease of any kind.
bool has_send_lease(const AdmissionTable& table, std::string_view project_id);
// Some leases, all background-only, and no check, effect or flush running.
bool background_only(GsdAdmission& admission, std::string_view project_id);
// Effects or flushes running, or an active lease that is not background-only.
bool effect_busy(const AdmissionTable& table, std::string_view project_id);

// The marks the workspace's effect runner and lanes set.
class AdmissionMarks {
 public:
  static EffectRunningMark effect_running(const std::shared_ptr<GsdAdmission>& admission,
                                          std::string_view project_id);
  static FlushRunningMark flush_running(const std::shared_ptr<GsdAdmission>& admission,
                                        std::string_view project_id);
  // A lease held by the workspace code: the active mark set.
  static SendLease workspace_lease(const std::shared_ptr<GsdAdmission>& admission,
                                   std::string_view project_id, bool background);
  // An effect that hands work back to a chat: under one hold of the lock the
  // project leaves effects running and takes an active, foreground lease.
  static SendLease send_back(EffectRunningMark effect);

  static std::expected<CheckAdmissionHold, std::uint8_t> check(
      const std::shared_ptr<GsdAdmission>& admission, std::string_view project_id);
  static std::expected<KitChangeMark, std::uint8_t> kit_change(
      const std::shared_ptr<GsdAdmission>& admission);
  static std::expected<KitUseLock, std::uint8_t> kit_use(
      const std::shared_ptr<GsdAdmission>& admission, std::string_view project_id);
  static std::expected<SendLease, std::string_view> typed_lease(
      const std::shared_ptr<GsdAdmission>& admission, std::string_view project_id);
};

}  // namespace qb::gsd
