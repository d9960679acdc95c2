/*
 * Grants a repository lease by adding the project to a set on the shared admission table, and
 * takes it out again when the lease object is dropped. Send leases and a running kit change do not
 * refuse it.
 */
#include "gsd/admission_lease.h"

namespace qb::gsd {

namespace {

template <class Set>
bool has(const Set& set, std::string_view key) {
  return set.find(key) != set.end();
}

}  // namespace

AdmissionLease& AdmissionLease::operator=(AdmissionLease&& other) noexcept {
  if (this != &other) {
    // The project held so far is freed first, while its id is still known.
    release();
    admission_ = std::move(other.admission_);
    project_id_ = std::move(other.project_id_);
  }
  return *this;
}

void AdmissionLease::release() {
  // Emptying the member makes a repeated release do nothing.
  auto admission = std::move(admission_);
  if (!admission) return;
  {
    std::lock_guard lock(admission->mutex);
    if (auto it = admission->table.repository_leases.find(project_id_);
        it != admission->table.repository_leases.end())
      admission->table.repository_leases.erase(it);
  }
  admission->changed.notify_all();
}

std::expected<AdmissionLease, LeaseRefusal> take_admission_lease(
    const std::shared_ptr<GsdAdmission>& admission, std::string_view project_id) {
  std::lock_guard lock(admission->mutex);
  AdmissionTable& t = admission->table;
  // Closing stops new leases only; those already given stay in the table until dropped.
  if (t.closed) return std::unexpected(LeaseRefusal::Closed);
  // The stage work of the project: its chain checks and kit uses, a hold, and
  // the workspace's own effects and flushes.
  if (has(t.checks_in_flight, project_id) || has(t.kit_uses_in_flight, project_id) ||
      has(t.held_projects, project_id) || has(t.effects_running, project_id) ||
      has(t.flushes_running, project_id))
    return std::unexpected(LeaseRefusal::Busy);
  // The insert is also the test: it fails when the project already has a holder.
  if (!t.repository_leases.emplace(project_id).second) return std::unexpected(LeaseRefusal::Busy);
  return AdmissionLease(admission, std::string(project_id));
}

}  // namespace qb::gsd
