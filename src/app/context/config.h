#pragma once
// The application configuration compiled into the desktop program: identity,
// the one window, the content security policy, the asset-scheme scope and the
// plug-in settings. Fixed when the program is built; nothing here changes
// while it runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/path_scope.h"
#include "util/semver.h"

namespace qb::context {

using ::qb::parse_semver;
using ::qb::SemVer;

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // the page, relative to the application origin
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = false;
  bool shadow = true;
  bool native_drag_drop = false;
  bool visible = true;
  bool focused = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
};

struct UpdaterConfig {
  bool active = true;
  bool dialog = false;
  std::vector<std::string> endpoints;
  std::string pubkey;  // a minisign public key, Base64 of its two-line text
};

struct AppConfig {
  std::string product_name;
  std::string version_text;
  SemVer version;
  std::string identifier;
  std::string package_name;
  bool global_script_api = false;
  WindowConfig window;
  // The content security policy of every page of the embedded front end; the
  // shell appends the table's script hashes to its script-src.
  std::string content_security_policy;
  // Scope of the asset scheme (local pictures and media).
  bool asset_scheme_enabled = true;
  PathScope asset_scope;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> deep_link_schemes;
  UpdaterConfig updater;
  // The plug-in settings as one JSON object keyed by plug-in name.
  std::string plugin_settings_json;
};

// The configuration with its path variables resolved for this user. A
// failure to parse the built-in version is a programming error (panic).
AppConfig make_app_config(const PathVariables& vars);

// The update feed with its placeholders filled.
std::string updater_url(const std::string& endpoint, std::string_view target, std::string_view arch,
                        std::string_view current_version);

// The application scheme and origin the page is served from.
inline constexpr std::string_view kAppScheme = "quillbark";
inline constexpr std::string_view kAppOrigin = "quillbark://localhost";
// The asset scheme for local pictures and media.
inline constexpr std::string_view kAssetScheme = "asset";

}  // namespace qb::context
