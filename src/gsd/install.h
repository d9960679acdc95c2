#pragma once
// gsd_install: the pinned kit into one runtime (a first install, a repair,
// an update, or a switch down from a newer kit), behind the change slot, a
// one-use confirmation and, when the kit's licence changed, the user's
// approval of it. Progress goes to the command's channel.

#include <functional>
#include <optional>
#include <string>

#include "core/command/args.h"
#include "gsd/confirm.h"
#include "gsd/kit/prepare.h"
#include "gsd/kit_state.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::gsd {

// What an install reaches outside the process. The command uses the set the
// application state holds, if any (the application registers none; a test
// registers one to serve a release of its own), else the defaults.
struct InstallServices {
  std::function<PinnedManifest()> manifest;
  DownloadFn download;
  InstallerFn installer;
  std::function<NodeLookup()> find_node;
  std::function<Result<KitLocations>()> locations;
  std::function<void()> kit_changed;
};
InstallServices default_install_services();

struct InstallRequest {
  const RuntimeRow* row = nullptr;
  InstallIntent intent = InstallIntent::Install;
  std::string confirm_token;
  std::optional<std::string> licence_approval_token{};
  ProgressFn progress{};
};

// The blocking body.
Result<GsdInstallOutcome> run_gsd_install(const InstallServices& services,
                                          const std::shared_ptr<ConfirmTokens>& tokens,
                                          const std::shared_ptr<GsdState>& state,
                                          const InstallRequest& request);

GsdInstallOutcome install_checked(const InstallContext& context, const RuntimeRow& row,
                                  const RuntimeKitLocation& location, InstallIntent intent,
                                  const std::string& confirm_token,
                                  const std::optional<std::string>& licence_approval_token);

// The command.
rt::Task<Result<GsdInstallOutcome>> gsd_install(cmd::AppHandle app, std::string confirm_token,
                                                std::optional<std::string> licence_approval_token,
                                                std::optional<std::string> runtime,
                                                std::optional<std::string> intent,
                                                cmd::Channel on_progress);

}  // namespace qb::gsd
