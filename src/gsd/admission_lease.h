#pragma once
// The stage admission lease: one holder at a time per project among the git
// work that changes the project's repository, refused while a stage works on
// the project. It lives on the GSD admission table, under its one lock.
//
//   auto lease = take_admission_lease(admission, project_id);
//   if (!lease) co_return refuse(lease.error());   // Closed or Busy
//   ... change the repository; the lease drops with its scope ...

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "gsd/admission.h"

namespace qb::gsd {

enum class LeaseRefusal { Closed, Busy };

// Moves only; dropping it releases the project and wakes the waiters of the
// admission's change signal.
class AdmissionLease {
 public:
  AdmissionLease(AdmissionLease&& other) noexcept = default;
  AdmissionLease& operator=(AdmissionLease&& other) noexcept;
  AdmissionLease(const AdmissionLease&) = delete;
  AdmissionLease& operator=(const AdmissionLease&) = delete;
  ~AdmissionLease() { release(); }

  const std::string& project_id() const { return project_id_; }
  void release();

 private:
  AdmissionLease(std::shared_ptr<GsdAdmission> admission, std::string project_id)
      : admission_(std::move(admission)), project_id_(std::move(project_id)) {}
  std::shared_ptr<GsdAdmission> admission_;
  std::string project_id_;
  friend std::expected<AdmissionLease, LeaseRefusal> take_admission_lease(
      const std::shared_ptr<GsdAdmission>& admission, std::string_view project_id);
};

// Closed when the admission is closed; Busy while a chain check, a kit use,
// a hold, a workspace effect or flush of the project runs, or the project
// already holds a lease. Never waits.
std::expected<AdmissionLease, LeaseRefusal> take_admission_lease(
    const std::shared_ptr<GsdAdmission>& admission, std::string_view project_id);

}  // namespace qb::gsd
