#pragma once
// One-use confirmation tokens for every change the kit makes, given out only
// after the user said yes in a native dialog that the web page cannot fake.
// A token is bound to one kind of action and one exact subject, lives 120 s
// and is spent once.
//
//   auto token = tokens.mint(ConfirmKind::Install, "1.19.0");
//   TRY(tokens.spend(token, ConfirmKind::Install, "1.19.0"));

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/command/args.h"
#include "gsd/kit/detect.h"
#include "gsd/kit_state.h"
#include "platform/confirm_dialog.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/json/tagged.h"
#include "util/rt/task.h"

namespace qb::gsd {

enum class ConfirmKind : std::uint8_t {
  Install = 0,
  Upgrade = 1,
  Revert = 2,
  ApproveLicence = 3,
  InstallSet = 4,
  UpdateSet = 5,
  Switch = 6,
  CliToolsAdd = 7,
  CliToolsRemove = 8,
  CliToolsRestore = 9,
};
std::string_view action_text(ConfirmKind kind);
std::optional<ConfirmKind> confirm_kind_from_action(std::string_view action);

inline constexpr std::chrono::seconds kTokenLifetime{120};

class ConfirmTokens {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  ConfirmTokens() = default;
  explicit ConfirmTokens(Clock clock) : clock_(std::move(clock)) {}

  std::string mint(ConfirmKind kind, std::string subject);
  // "confirmation missing, already used or expired", or "confirmation was
  // given for a different action" (the token stays).
  Result<void> spend(std::string_view token, ConfirmKind kind, std::string_view subject);

 private:
  struct Entry {
    ConfirmKind kind;
    std::string subject;
    std::chrono::steady_clock::time_point issued;
  };
  void prune(std::chrono::steady_clock::time_point now);

  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

inline std::string mint_confirmation_token(ConfirmTokens& tokens, ConfirmKind kind,
                                           std::string subject) {
  return tokens.mint(kind, std::move(subject));
}
inline Result<void> spend_confirmation_token(ConfirmTokens& tokens, std::string_view token,
                                             ConfirmKind kind, std::string_view subject) {
  return tokens.spend(token, kind, subject);
}

enum class RefusalCode : std::uint8_t {
  Subject = 0,
  Busy = 1,
  ChainRunning = 2,
  CliNotDetected = 3,
  NotSupported = 4,
  NewerThanPin = 5,
};
QB_JSON_ENUM(RefusalCode, {RefusalCode::Subject, "subject"}, {RefusalCode::Busy, "busy"},
             {RefusalCode::ChainRunning, "chain_running"},
             {RefusalCode::CliNotDetected, "cli_not_detected"},
             {RefusalCode::NotSupported, "not_supported"},
             {RefusalCode::NewerThanPin, "newer_than_pin"})

namespace confirmation {
struct Confirmed {
  static constexpr std::string_view kTag = "confirmed";
  std::string token;
  std::optional<std::string> install_token{};
  bool operator==(const Confirmed&) const = default;
};
QB_JSON_RECORD(Confirmed, field("token", &Confirmed::token),
               field("installToken", &Confirmed::install_token))
struct Declined {
  static constexpr std::string_view kTag = "declined";
  bool operator==(const Declined&) const = default;
};

struct Refused {
  static constexpr std::string_view kTag = "refused";
  RefusalCode code = RefusalCode::Subject;
  std::optional<std::string> runtime{};
  bool operator==(const Refused&) const = default;
};
QB_JSON_RECORD(Refused, field("code", &Refused::code),
               field("runtime", &Refused::runtime).omit_if_none())
}  // namespace confirmation

using GsdConfirmation =
    std::variant<confirmation::Confirmed, confirmation::Declined, confirmation::Refused>;

struct ConfirmationRequest {
  std::string subject{};
  std::string title{};
  std::string message{};
  std::string confirm_label{};
  std::string cancel_label = "Cancel";
  ConfirmKind kind = ConfirmKind::Install;
};

// One requested runtime, from its detection.
struct ConfirmItem {
  std::string adapter_id;
  std::optional<std::string> installed{};
  bool supported = false;
  bool cli_detected = false;
  bool broken = false;
};

// "{id}:{from}->{to}" per runtime, sorted, joined with ","; {from} is "new"
// without a kit and "unknown" for a version that is not plain.
std::string set_binding_text(std::span<const ConfirmItem> items, std::string_view pin);
std::string set_binding_text(std::string_view adapter_id,
                             const std::optional<std::string>& installed, std::string_view pin);

// Shows the dialog (none: declined) and mints on yes; approve_licence also
// mints an install token for the pinned version.
GsdConfirmation confirm_with_dialog(platform::ConfirmDialog* dialog, ConfirmTokens& tokens,
                                    const ConfirmationRequest& request, std::string_view pin);

// What the command works from, replaceable in tests.
struct ConfirmationContext {
  std::shared_ptr<ConfirmTokens> tokens;
  std::shared_ptr<GsdState> state;
  std::shared_ptr<platform::ConfirmDialog> dialog;
  AgentCliProbe cli_probe;
};

// The body, on a blocking worker: the checks, the dialog text and the dialog.
Result<GsdConfirmation> request_confirmation(
    const ConfirmationContext& context, std::string_view action, std::string_view subject,
    const std::optional<std::vector<std::string>>& runtimes);

// The command.
rt::Task<Result<GsdConfirmation>> gsd_request_confirmation(
    cmd::AppHandle app, std::string action, std::string subject,
    std::optional<std::vector<std::string>> runtimes);

}  // namespace qb::gsd

namespace qb::json {
template <>
struct Codec<gsd::GsdConfirmation> : InternallyTagged<gsd::GsdConfirmation, kKindKey> {};
}  // namespace qb::json
