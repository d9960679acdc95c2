#pragma once
// The step of a kit install that changes one runtime's folder: decide
// whether an install is needed or allowed, back up what the kit owns there,
// run the kit's installer, validate the result, and put the earlier state
// back (and check it is back) when the installer or the validation fails.
// Blocking; the caller holds the kit's change slot.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "gsd/kit/inventory.h"
#include "gsd/kit/prepare.h"

namespace qb::gsd {

namespace runtime_install {
struct Installed {
  std::string version;
};
struct AlreadyIntact {};
struct Refused {
  std::string message;
  GsdFailureCode code = GsdFailureCode::Unknown;
};
struct Failed {
  std::string message;
  GsdFailureCode code = GsdFailureCode::Unknown;
  bool unchanged = false;
  std::optional<std::string> detail{};
};
}  // namespace runtime_install

using RuntimeInstallResult =
    std::variant<runtime_install::Installed, runtime_install::AlreadyIntact,
                 runtime_install::Refused, runtime_install::Failed>;

struct RuntimeInstallRequest {
  const PreparedPackage& package;
  const RuntimeKitLocation& location;
  std::optional<std::string_view> installer_flag;
  InstallIntent intent = InstallIntent::Install;
  const InstallerFn& installer;
  std::filesystem::path backups;
  const ProgressFn& progress;
};

RuntimeInstallResult install_into_runtime(const RuntimeInstallRequest& request);

Result<Inventory> inventory_runtime_kit(const RuntimeKitLocation& location, InventoryLimits limits);
bool is_kit_owned_key(const RuntimeKitLocation& location, std::string_view root,
                      std::string_view relative);
Result<std::filesystem::path> key_to_runtime_path(const RuntimeKitLocation& location,
                                                  std::string_view key);

}  // namespace qb::gsd
