/*
 * Grants and clears marks on one shared table of project activity. A grant locks the mutex, tests
 * the table where a refusal is possible, records its entry and returns an object that shares
 * ownership of the admission; release() later erases that entry. Test and update sit under one
 * hold of the lock, so two callers cannot both pass the same test. Effects, flushes and workspace
 * leases are recorded without a test, while checks, kit uses, kit changes and typed leases can be
 * refused.
 */
#include "gsd/admission.h"

namespace qb::gsd {

namespace {

template <class Set>
bool contains(const Set& set, std::string_view key) {
  return set.find(key) != set.end();
}

// Takes out one entry of the project, leaving those of other marks.
void erase_one(std::multiset<std::string, std::less<>>& set, std::string_view key) {
  // Erasing by iterator removes one entry; erasing by key would remove all equal ones. With two
  // effects of a project running, the end of the first must leave the project marked.
  if (auto it = set.find(key); it != set.end()) set.erase(it);
}

// Some lease of the project matches.
template <class Pred>
bool any_lease(const AdmissionTable& t, std::string_view project_id, Pred pred) {
  auto it = t.leases.find(project_id);
  if (it == t.leases.end()) return false;
  for (const auto& [id, marks] : it->second)
    if (pred(marks)) return true;
  return false;
}

bool foreground_active(const LeaseMarks& m) {
  return m.active && !m.background;
}

// The caller holds the admission lock. The counter is raised before use, so the first lease gets
// id 1, and ids are unique across projects.
std::uint64_t add_lease(AdmissionTable& t, std::string_view project_id, LeaseMarks marks) {
  std::uint64_t id = ++t.next_lease_id;
  t.leases[std::string(project_id)].emplace(id, marks);
  return id;
}

}  // namespace

// The mark held so far is cleared before the members are overwritten, as its project and lease id
// would be lost afterwards. Without the self test, assigning a mark to itself would clear it.
AdmissionMark& AdmissionMark::operator=(AdmissionMark&& other) noexcept {
  if (this != &other) {
    release();
    kind_ = other.kind_;
    admission_ = std::move(other.admission_);
    project_id_ = std::move(other.project_id_);
    lease_id_ = other.lease_id_;
  }
  return *this;
}

void AdmissionMark::release() {
  // Moving the pointer out makes a second release, or the destructor after a release, do nothing.
  // The local copy also keeps the admission alive until the signals below are raised.
  auto admission = std::move(admission_);
  if (!admission) return;
  // These carry the kind out of the locked block, so that waiters are woken after the mutex is
  // free.
  bool lease = false, kit_change = false;
  {
    std::lock_guard lock(admission->mutex);
    AdmissionTable& t = admission->table;
    switch (kind_) {
      case Kind::CheckHold:
        t.checks_in_flight.erase(project_id_);
        break;
      case Kind::KitUse:
        t.kit_uses_in_flight.erase(project_id_);
        break;
      case Kind::KitChange:
        t.kit_being_changed = false;
        kit_change = true;
        break;
      case Kind::SendLease:
        if (auto it = t.leases.find(project_id_); it != t.leases.end()) {
          it->second.erase(lease_id_);
          // A project without leases leaves the outer map, which would otherwise keep an empty
          // entry for it.
          if (it->second.empty()) t.leases.erase(it);
        }
        lease = true;
        break;
      case Kind::Effect:
        erase_one(t.effects_running, project_id_);
        break;
      case Kind::Flush:
        erase_one(t.flushes_running, project_id_);
        break;
    }
  }
  // The other kinds end without a signal, so code that waits for them has to look again itself, as
  // wait_for_effect_lease does by polling.
  if (lease) admission->lease_released.notify_one();
  if (kit_change) admission->changed.notify_all();
}

bool has_send_lease(const AdmissionTable& table, std::string_view project_id) {
  auto it = table.leases.find(project_id);
  return it != table.leases.end() && !it->second.empty();
}

// The caller holds the admission lock. A typed lease (both marks clear) and a background lease do
// not count as busy; a lease with active set and background clear does.
bool effect_busy(const AdmissionTable& t, std::string_view project_id) {
  return contains(t.effects_running, project_id) || contains(t.flushes_running, project_id) ||
         any_lease(t, project_id, foreground_active);
}

// Takes the mutex itself, so it must not be called with the lock held. A typed lease has its
// background mark clear and therefore makes the answer false.
bool background_only(GsdAdmission& admission, std::string_view project_id) {
  std::lock_guard lock(admission.mutex);
  const AdmissionTable& t = admission.table;
  if (!has_send_lease(t, project_id)) return false;
  if (any_lease(t, project_id, [](const LeaseMarks& m) { return !m.background; })) return false;
  return !contains(t.checks_in_flight, project_id) && !contains(t.effects_running, project_id) &&
         !contains(t.flushes_running, project_id);
}

std::expected<CheckAdmissionHold, std::uint8_t> AdmissionMarks::check(
    const std::shared_ptr<GsdAdmission>& admission, std::string_view project_id) {
  // The clock is a replaceable function, so it is called before the lock is taken and does not run
  // under it.
  auto now = admission->now();
  std::lock_guard lock(admission->mutex);
  AdmissionTable& t = admission->table;
  // Tested first so that a kit change gets its own code even when the project is busy too;
  // begin_chain_check acts on that difference.
  if (t.kit_being_changed) return std::unexpected(kRefusedKitChanging);
  // Unlike effect_busy, this counts active background leases as well. Typed leases do not block a
  // check, and a time equal to not_before is already late enough.
  if (contains(t.effects_running, project_id) || contains(t.flushes_running, project_id) ||
      any_lease(t, project_id, [](const LeaseMarks& m) { return m.active; }) ||
      contains(t.held_projects, project_id) || (t.not_before && now < *t.not_before) ||
      contains(t.checks_in_flight, project_id))
    return std::unexpected(kRefusedBusy);
  t.checks_in_flight.emplace(project_id);
  return CheckAdmissionHold(AdmissionMark::Kind::CheckHold, admission, std::string(project_id));
}

std::expected<KitChangeMark, std::uint8_t> AdmissionMarks::kit_change(
    const std::shared_ptr<GsdAdmission>& admission) {
  std::lock_guard lock(admission->mutex);
  AdmissionTable& t = admission->table;
  if (t.kit_being_changed) return std::unexpected(kRefusedBusy);
  // The kit is shared, so these tests cover all projects, not one. Their order fixes the code when
  // several apply: a check and an effect together give kRefusedChainRunning.
  if (!t.checks_in_flight.empty() || !t.kit_uses_in_flight.empty())
    return std::unexpected(kRefusedChainRunning);
  if (!t.effects_running.empty() || !t.flushes_running.empty())
    return std::unexpected(kRefusedProjectActivity);
  for (const auto& [project, leases] : t.leases)
    for (const auto& [id, marks] : leases)
      if (foreground_active(marks)) return std::unexpected(kRefusedProjectActivity);
  t.kit_being_changed = true;
  return KitChangeMark(AdmissionMark::Kind::KitChange, admission, std::string());
}

std::expected<KitUseLock, std::uint8_t> AdmissionMarks::kit_use(
    const std::shared_ptr<GsdAdmission>& admission, std::string_view project_id) {
  std::lock_guard lock(admission->mutex);
  AdmissionTable& t = admission->table;
  if (t.kit_being_changed) return std::unexpected(kRefusedKitChanging);
  if (contains(t.checks_in_flight, project_id)) return std::unexpected(kRefusedBusy);
  // A second holder is refused because the set has one entry per project, which the first release
  // would erase for both.
  if (!t.kit_uses_in_flight.emplace(project_id).second) return std::unexpected(kRefusedBusy);
  return KitUseLock(AdmissionMark::Kind::KitUse, admission, std::string(project_id));
}

std::expected<SendLease, std::string_view> AdmissionMarks::typed_lease(
    const std::shared_ptr<GsdAdmission>& admission, std::string_view project_id) {
  std::lock_guard lock(admission->mutex);
  AdmissionTable& t = admission->table;
  if (contains(t.effects_running, project_id)) return std::unexpected("effect-running");
  if (contains(t.flushes_running, project_id)) return std::unexpected("flush-running");
  if (any_lease(t, project_id, foreground_active)) return std::unexpected("send-back-running");
  // Active foreground leases were refused just above, so an active lease found here is a
  // background one.
  if (any_lease(t, project_id, [](const LeaseMarks& m) { return m.active; }))
    return std::unexpected("background-tasks");
  // The new lease is not active, so it does not refuse the next typed lease: several can exist
  // side by side, told apart by id.
  std::uint64_t id = add_lease(t, project_id, LeaseMarks{});
  return SendLease(AdmissionMark::Kind::SendLease, admission, std::string(project_id), id);
}

// Never refuses. Effects of one project stack up, one entry each, and the project counts as busy
// until the last mark is dropped.
EffectRunningMark AdmissionMarks::effect_running(const std::shared_ptr<GsdAdmission>& admission,
                                                 std::string_view project_id) {
  std::lock_guard lock(admission->mutex);
  admission->table.effects_running.emplace(project_id);
  return EffectRunningMark(AdmissionMark::Kind::Effect, admission, std::string(project_id));
}

FlushRunningMark AdmissionMarks::flush_running(const std::shared_ptr<GsdAdmission>& admission,
                                               std::string_view project_id) {
  std::lock_guard lock(admission->mutex);
  admission->table.flushes_running.emplace(project_id);
  return FlushRunningMark(AdmissionMark::Kind::Flush, admission, std::string(project_id));
}

SendLease AdmissionMarks::workspace_lease(const std::shared_ptr<GsdAdmission>& admission,
                                          std::string_view project_id, bool background) {
  std::lock_guard lock(admission->mutex);
  std::uint64_t id = add_lease(admission->table, project_id, LeaseMarks{true, background});
  return SendLease(AdmissionMark::Kind::SendLease, admission, std::string(project_id), id);
}

// Needs a mark that has not been released or moved from. Taking its pointer out empties it, so its
// destructor does not erase another effect's entry. Erasing and adding under one lock leaves no
// moment in which effect_busy could see the project idle.
SendLease AdmissionMarks::send_back(EffectRunningMark effect) {
  auto admission = std::move(effect.admission_);
  std::string project_id = effect.project_id_;
  std::lock_guard lock(admission->mutex);
  erase_one(admission->table.effects_running, project_id);
  std::uint64_t id = add_lease(admission->table, project_id, LeaseMarks{true, false});
  return SendLease(AdmissionMark::Kind::SendLease, admission, std::move(project_id), id);
}

// The mark constructors are not public. AdmissionMarks is their friend, so this and the functions
// below go through it.
std::expected<CheckAdmissionHold, std::uint8_t> take_check_admission(
    const std::shared_ptr<GsdAdmission>& admission, std::string_view project_id) {
  return AdmissionMarks::check(admission, project_id);
}

std::expected<KitChangeMark, std::uint8_t> begin_kit_change(
    const std::shared_ptr<GsdAdmission>& admission) {
  return AdmissionMarks::kit_change(admission);
}

std::expected<KitUseLock, std::uint8_t> take_kit_use_lock(
    const std::shared_ptr<GsdAdmission>& admission, std::string_view project_id) {
  return AdmissionMarks::kit_use(admission, project_id);
}

std::expected<SendLease, std::string_view> take_send_lease(
    const std::shared_ptr<GsdAdmission>& admission, std::string_view project_id) {
  return AdmissionMarks::typed_lease(admission, project_id);
}

}  // namespace qb::gsd
