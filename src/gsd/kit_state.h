#pragma once
// What every change of the GSD kit reports in: the install outcome, one list
// of failure codes, progress steps on the command's channel, and the kit's
// shared state.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/command/args.h"
#include "gsd/admission.h"
#include "util/json/json.h"
#include "util/json/tagged.h"

namespace qb::gsd {

// Written on the wire as its text, never its number.
enum class GsdFailureCode : std::uint8_t {
  Fingerprint = 0,
  NodeMissing = 1,
  NodeTooOld = 2,
  Download = 3,
  Extract = 4,
  Installer = 5,
  Backup = 6,
  Token = 7,
  Busy = 8,
  ChainRunning = 9,
  NewerThanPin = 10,
  NotRestored = 11,
  Unknown = 12,
};
QB_JSON_ENUM(GsdFailureCode, {GsdFailureCode::Fingerprint, "fingerprint"},
             {GsdFailureCode::NodeMissing, "node_missing"},
             {GsdFailureCode::NodeTooOld, "node_too_old"}, {GsdFailureCode::Download, "download"},
             {GsdFailureCode::Extract, "extract"}, {GsdFailureCode::Installer, "installer"},
             {GsdFailureCode::Backup, "backup"}, {GsdFailureCode::Token, "token"},
             {GsdFailureCode::Busy, "busy"}, {GsdFailureCode::ChainRunning, "chain_running"},
             {GsdFailureCode::NewerThanPin, "newer_than_pin"},
             {GsdFailureCode::NotRestored, "not_restored"}, {GsdFailureCode::Unknown, "unknown"})

// A kit change refused by the admission: another change or project activity
// is "busy", a chain check or kit use in flight is "chain_running".
GsdFailureCode failure_code_for_kit_change_refusal(std::uint8_t kind);

enum class InstallIntent : std::uint8_t { Install = 0, Switch = 2 };

namespace install_outcome {
struct Installed {
  static constexpr std::string_view kTag = "installed";
  std::string version;
  bool operator==(const Installed&) const = default;
};
QB_JSON_RECORD(Installed, field("version", &Installed::version))
struct LicenceChanged {
  static constexpr std::string_view kTag = "licenceChanged";
  std::string new_licence, recorded_licence, new_licence_sha256;
  bool operator==(const LicenceChanged&) const = default;
};
QB_JSON_RECORD(LicenceChanged, field("newLicence", &LicenceChanged::new_licence),
               field("recordedLicence", &LicenceChanged::recorded_licence),
               field("newLicenceSha256", &LicenceChanged::new_licence_sha256))
struct Failed {
  static constexpr std::string_view kTag = "failed";
  GsdFailureCode code = GsdFailureCode::Unknown;
  // The kit's installer had already run in the runtime.
  bool replaced = false;
  bool operator==(const Failed&) const = default;
};
QB_JSON_RECORD(Failed, field("code", &Failed::code), field("replaced", &Failed::replaced))
}  // namespace install_outcome

using GsdInstallOutcome = std::variant<install_outcome::Installed, install_outcome::LicenceChanged,
                                       install_outcome::Failed>;

enum class GsdProgressStep : std::uint8_t {
  Downloading = 0,
  Verifying = 1,
  Licence = 2,
  BackingUp = 3,
  Installing = 4,
  Restoring = 5,
};
QB_JSON_ENUM(GsdProgressStep, {GsdProgressStep::Downloading, "downloading"},
             {GsdProgressStep::Verifying, "verifying"}, {GsdProgressStep::Licence, "licence"},
             {GsdProgressStep::BackingUp, "backing_up"},
             {GsdProgressStep::Installing, "installing"}, {GsdProgressStep::Restoring, "restoring"})

struct GsdProgress {
  GsdProgressStep step = GsdProgressStep::Downloading;
  std::string state;  // "active" when the step starts, "done" when it has finished
  bool operator==(const GsdProgress&) const = default;
};
QB_JSON_RECORD(GsdProgress, field("step", &GsdProgress::step), field("state", &GsdProgress::state))

// Best effort: a message the channel cannot take is logged and dropped.
void send_progress(const cmd::Channel& sink, GsdProgressStep step, bool done);

struct PendingLicenceChange {
  std::string version;
  std::string licence_sha256;  // 64 lowercase hexadecimal characters
};

// The kit's shared state; each part behind its own lock, held only to copy
// or swap a value.
class GsdState {
 public:
  explicit GsdState(std::shared_ptr<GsdAdmission> admission) : admission_(std::move(admission)) {}

  const std::shared_ptr<GsdAdmission>& admission() const { return admission_; }

  std::optional<std::string> current_project() const;
  void set_current_project(std::optional<std::string> project_id);

  std::optional<PendingLicenceChange> pending_licence() const;
  void set_pending_licence(std::optional<PendingLicenceChange> change);

 private:
  std::shared_ptr<GsdAdmission> admission_;
  mutable std::mutex current_project_mutex_;
  std::optional<std::string> current_project_;
  mutable std::mutex pending_licence_mutex_;
  std::optional<PendingLicenceChange> pending_licence_;
};

}  // namespace qb::gsd

namespace qb::json {
template <>
struct Codec<gsd::GsdInstallOutcome> : InternallyTagged<gsd::GsdInstallOutcome, kKindKey> {};
}  // namespace qb::json
