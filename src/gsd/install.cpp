/*
 * Installs the pinned kit for one runtime once a confirmation token has been spent. gsd_install
 * maps the command's text arguments and hands a request to a blocking worker, where
 * run_gsd_install resolves folders and services, calls install_checked and then updates the shared
 * state from its outcome. install_checked takes the kit-change slot, reads the installed version,
 * spends the token, prepares the package and installs it, in that order. Outside effects such as
 * the download, the installer and the Node lookup go through InstallServices, so a registered set
 * can replace them.
 */
#include "gsd/install.h"

#include <fmt/format.h>

#include <array>

#include "gsd/admission.h"
#include "gsd/kit/archive.h"
#include "gsd/kit/detect.h"
#include "gsd/kit/inventory.h"
#include "gsd/kit/runtime_install.h"
#include "gsd/kit/validate.h"
#include "gsd/kit_changed.h"
#include "gsd/recovery.h"
#include "log/log.h"
#include "platform/data_dirs.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "gsd";

// The default build embeds a stand-in release on a host that never resolves.
constexpr std::string_view kPlaceholderHost = ".invalid/";

// replaced tells the caller that the previous kit may no longer be in place; it stays false for
// failures before the installer has run.
install_outcome::Failed failed(GsdFailureCode code, bool replaced = false) {
  return {code, replaced};
}

// Indexed by the failure code's number, so the names must stay in the order of that enum and cover
// all of it.
std::string_view code_name(GsdFailureCode code) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "Fingerprint",  "NodeMissing", "NodeTooOld", "Download", "Extract",
      "Installer",    "Backup",      "Token",      "Busy",     "ChainRunning",
      "NewerThanPin", "NotRestored", "Unknown"};
  return kNames[static_cast<std::size_t>(code)];
}

// Looks at the host alone: the text after the scheme's 8 characters is cut just behind the first
// slash. A host x.invalid gives "x.invalid/", which matches, while ".invalid/" further along the
// path does not.
bool is_placeholder_url(std::string_view url) {
  if (!url.starts_with("https://")) return false;
  const std::string_view rest = url.substr(8);
  const auto slash = rest.find('/');
  const std::string_view host_and_slash =
      slash == std::string_view::npos ? rest : rest.substr(0, slash + 1);
  return host_and_slash.ends_with(kPlaceholderHost);
}

}  // namespace

InstallServices default_install_services() {
  return InstallServices{
      .manifest = [] { return pinned_manifest(); },
      .download = [](std::string_view url) -> Result<std::string> {
        // Stops before any network access, so a build without a release reports a clear reason
        // instead of a failed lookup.
        if (is_placeholder_url(url))
          return fail(ErrorKind::Unavailable, "this build carries no pinned kit release");
        return download_kit_archive(url);
      },
      .installer =
          [](const fs::path& node, const fs::path& package, const std::vector<std::string>& args,
             const std::optional<fs::path>& config_dir) {
            return run_kit_installer(node, package, args, config_dir);
          },
      .find_node = [] { return find_kit_node(); },
      .locations = [] { return kit_locations(); },
      .kit_changed = [] { notify_kit_changed(); },
  };
}

GsdInstallOutcome install_checked(const InstallContext& context, const RuntimeRow& row,
                                  const RuntimeKitLocation& location, InstallIntent intent,
                                  const std::string& confirm_token,
                                  const std::optional<std::string>& licence_approval_token) {
  // Held until this function returns. The version read below, the token check and the install
  // therefore belong to one change, and no other holder of the slot can alter the kit in between.
  auto slot = begin_kit_change(context.admission);
  if (!slot) {
    log_install_note("refused: another GSD change or a chain is running");
    return failed(failure_code_for_kit_change_refusal(slot.error()));
  }
  const std::string& pin = context.manifest.version;
  std::optional<std::string> installed;
  if (intent == InstallIntent::Install) {
    installed = installed_kit_version(location);
    // Nothing would change, so the function returns before spending and the token stays usable. A
    // matching version alone is not enough; a damaged kit fails validation and is installed again.
    if (installed && compare_with_pin(installed, pin) == Comparison::Matches &&
        validate_kit_install(location, pin, false)) {
      log_install_note("already at the pin and intact: nothing to do, no confirmation spent");
      return install_outcome::Installed{pin};
    }
  } else {
    installed = installed_kit_version(location);
  }
  bool accepted = false;
  // Claude's install and upgrade dialogs bind to the bare pin, so the same text is presented here.
  // Trying two kinds in a row works because a failed spend leaves the token in place.
  if (row.agent_id == "claude" && intent == InstallIntent::Install) {
    accepted = context.tokens->spend(confirm_token, ConfirmKind::Install, pin) ||
               context.tokens->spend(confirm_token, ConfirmKind::Upgrade, pin);
  } else {
    // Built from the version found now. If the kit changed after the dialog, the text differs from
    // the one minted and the spend fails, so a yes given for one starting version does not cover
    // another.
    const std::string binding = set_binding_text(row.agent_id, installed, pin);
    if (intent == InstallIntent::Switch)
      accepted = bool(context.tokens->spend(confirm_token, ConfirmKind::Switch, binding));
    else
      accepted = context.tokens->spend(confirm_token, ConfirmKind::Install, binding) ||
                 context.tokens->spend(confirm_token, ConfirmKind::Upgrade, binding);
  }
  if (!accepted) {
    log_install_note("refused: no valid confirmation");
    return failed(GsdFailureCode::Token);
  }
  // The token is already used up here, so another try after a failed download needs a new
  // confirmation. This step is also the one source of LicenceChanged, which is why approving a
  // licence mints a fresh install token.
  auto prepared = prepare_pinned_package(context, licence_approval_token);
  if (auto* done = std::get_if<GsdInstallOutcome>(&prepared)) return *done;
  const PreparedPackage& package = std::get<PreparedPackage>(prepared);
  RuntimeInstallResult result = install_into_runtime({
      .package = package,
      .location = location,
      .installer_flag = row.installer_flag,
      .intent = intent,
      .installer = context.installer,
      .backups = context.locations.backups_dir,
      .progress = context.progress,
  });
  if (auto* done = std::get_if<runtime_install::Installed>(&result)) {
    // Recorded only after a completed install; a failed one leaves the accepted licence as it was.
    record_accepted_licence(package, context.locations.accepted_licence_file);
    return install_outcome::Installed{done->version};
  }
  // Reported as installed too, since the wanted version is in place.
  if (std::holds_alternative<runtime_install::AlreadyIntact>(result))
    return install_outcome::Installed{package.version};
  if (auto* refused = std::get_if<runtime_install::Refused>(&result)) return failed(refused->code);
  const auto& broke = std::get<runtime_install::Failed>(result);
  // Of the failures from the install itself, these two mean the old kit was touched and may not be
  // back.
  return failed(broke.code, broke.code == GsdFailureCode::Installer ||
                                broke.code == GsdFailureCode::NotRestored);
}

// request.row must not be null; gsd_install checks it before building the request.
Result<GsdInstallOutcome> run_gsd_install(const InstallServices& services,
                                          const std::shared_ptr<ConfirmTokens>& tokens,
                                          const std::shared_ptr<GsdState>& state,
                                          const InstallRequest& request) {
  ASSIGN_OR_RETURN(KitLocations locations, services.locations());
  {
    // An early test that spares the manifest and Node lookups when another change is running. It
    // must end with this block, because install_checked takes the slot itself. Should another
    // change slip in between, that second attempt reports it.
    auto probe = begin_kit_change(state->admission());
    if (!probe) return failed(failure_code_for_kit_change_refusal(probe.error()));
  }
  PinnedManifest manifest = services.manifest();
  NodeLookup node = services.find_node();
  const RuntimeRow& row = *request.row;
  InstallIntent intent = request.intent;
  RuntimeKitLocation location;
  // Install for Claude uses the Claude folder from the resolved locations; a switch, or another
  // agent, goes through the row's own lookup with home and environment.
  if (row.agent_id == "claude" && intent == InstallIntent::Install)
    location = claude_kit_location(locations.claude_dir);
  else
    location = runtime_kit_location(row, locations.home, platform::process_env_reader());
  // Copied out now because locations is moved into the context below and the path is needed after
  // the install.
  const fs::path recovery_note = locations.recovery_note;
  InstallContext context{
      .manifest = std::move(manifest),
      .node = std::move(node),
      .locations = std::move(locations),
      .tokens = tokens,
      .admission = state->admission(),
      .download = services.download,
      .installer = services.installer,
      .progress = request.progress,
  };
  GsdInstallOutcome outcome = install_checked(context, row, location, intent, request.confirm_token,
                                              request.licence_approval_token);
  if (std::holds_alternative<install_outcome::Installed>(outcome)) {
    state->set_pending_licence(std::nullopt);
    clear_recovery_record(recovery_note);
  } else if (auto* changed = std::get_if<install_outcome::LicenceChanged>(&outcome)) {
    // Keeping the new hash is what lets request_confirmation accept approve_licence for it.
    state->set_pending_licence(
        PendingLicenceChange{std::string(kPinnedKitVersion), changed->new_licence_sha256});
  } else if (auto* broke = std::get_if<install_outcome::Failed>(&outcome)) {
    // A failed try with an approval forgets the pending licence, so it must be reported afresh
    // before it can be approved. After Busy it stays, and the user can approve again.
    if (request.licence_approval_token && broke->code != GsdFailureCode::Busy)
      state->set_pending_licence(std::nullopt);
  }
  // Comes last, when install_checked has released the slot and the state is up to date, so
  // listeners see the finished change.
  if (std::holds_alternative<install_outcome::Installed>(outcome) && services.kit_changed)
    services.kit_changed();
  return outcome;
}

rt::Task<Result<GsdInstallOutcome>> gsd_install(cmd::AppHandle app, std::string confirm_token,
                                                std::optional<std::string> licence_approval_token,
                                                std::optional<std::string> runtime,
                                                std::optional<std::string> intent,
                                                cmd::Channel on_progress) {
  QB_INFO(kTarget, "gsd command: gsd_install ENTRY");
  const RuntimeRow* row = runtime_by_id(runtime.value_or("claude"));
  std::optional<InstallIntent> mapped;
  // No intent, "install" and "update" all mean Install, as the installed version decides which of
  // the two it is. Other text leaves mapped empty and ends as an Unknown failure, not as a command
  // error.
  if (!intent || *intent == "install" || *intent == "update")
    mapped = InstallIntent::Install;
  else if (*intent == "switch")
    mapped = InstallIntent::Switch;
  if (!row || !mapped) {
    QB_INFO(kTarget, "gsd command: gsd_install RETURN failed Unknown replaced=false");
    co_return GsdInstallOutcome{failed(GsdFailureCode::Unknown)};
  }
  auto tokens = app.state().get<ConfirmTokens>();
  auto state = app.state().get<GsdState>();
  if (!tokens || !state) co_return fail(ErrorKind::Internal, "the GSD state is not set up");
  InstallRequest request{
      .row = row,
      .intent = *mapped,
      .confirm_token = std::move(confirm_token),
      .licence_approval_token = std::move(licence_approval_token),
      .progress = [on_progress](GsdProgressStep step,
                                bool done) { send_progress(on_progress, step, done); },
  };
  // Registered services take precedence over the defaults and are copied, so the job owns its set.
  auto registered = app.state().get<InstallServices>();
  InstallServices services = registered ? *registered : default_install_services();
  auto job = [services = std::move(services), tokens, state, request = std::move(request)] {
    return run_gsd_install(services, tokens, state, request);
  };
  Result<GsdInstallOutcome> outcome = co_await rt::run_blocking(std::move(job));
  if (!outcome) {
    QB_ERROR(kTarget, "gsd command: gsd_install FAILED: " + outcome.error().message());
    co_return outcome;
  }
  if (auto* done = std::get_if<install_outcome::Installed>(&*outcome)) {
    QB_INFO(kTarget, "gsd command: gsd_install RETURN installed " + done->version);
  } else if (std::holds_alternative<install_outcome::LicenceChanged>(*outcome)) {
    QB_INFO(kTarget, "gsd command: gsd_install RETURN licenceChanged");
  } else {
    const auto& broke = std::get<install_outcome::Failed>(*outcome);
    QB_INFO(kTarget, fmt::format("gsd command: gsd_install RETURN failed {} replaced={}",
                                 code_name(broke.code), broke.replaced));
  }
  co_return outcome;
}

}  // namespace qb::gsd
