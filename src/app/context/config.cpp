/*
 * Assembles the application's fixed settings into one value and fills in update addresses on
 * request. Most fields are constants; the version is parsed from the built-in text and the asset
 * scope is resolved with the caller's path variables. The plug-in JSON is written last, from
 * fields already set, so both views of the updater and deep-link settings agree. The update
 * endpoint stays a template until updater_url replaces its placeholders.
 */
#include "app/context/config.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "platform/data_dirs.h"
#include "util/json/write.h"
#include "version.h"

namespace qb::context {

namespace {

constexpr std::string_view kMakerWebOrigin = "https://quillbark.com";
constexpr std::string_view kMakerApiOrigin = "https://api.quillbark.com";
constexpr std::string_view kMakerDomainWildcard = "https://*.quillbark.com";

// The public half of the release signing key, as the updater expects it: the
// two-line minisign public key text, Base64-encoded.
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTREQzU0RDkyNjI5RTYzMApSV1F3NWlrbTJWVGM1RW"
    "5TZ1hX"
    "WHBTY2VGa2x6anRSbzJWTlg3VTR0UllOVWQ2cUJBajNJUVdMWgo=";

std::string policy_text() {
  // The three slots are filled in order: the wildcard goes to default-src, the web and API origins
  // to connect-src. Script hashes are later inserted at the end of script-src, and browsers that
  // support hashes then ignore 'unsafe-inline' in that directive.
  return fmt::format(
      "default-src 'self' quillbark: {}; script-src 'self' 'unsafe-inline'; style-src 'self' "
      "'unsafe-inline'; "
      "connect-src 'self' {} {} ipc: quillbark:; img-src 'self' asset: data: https:; "
      "media-src 'self' asset: blob:; frame-src http://localhost:* http://127.0.0.1:*",
      kMakerDomainWildcard, kMakerWebOrigin, kMakerApiOrigin);
}

}  // namespace

AppConfig make_app_config(const PathVariables& vars) {
  AppConfig c;
  c.product_name = "Quillbark";
  c.version_text = kProgramVersion;
  auto version = parse_semver(c.version_text);
  if (!version) {
    std::fprintf(stderr, "the built-in version %s is not a semantic version\n", kProgramVersion);
    std::abort();
  }
  // The parsed value may be taken only here, after the check above has ended the program on a bad
  // version.
  c.version = std::move(*version);
  c.identifier = std::string(platform::kAppIdentifier);
  c.package_name = c.product_name;

  WindowConfig& w = c.window;
  w.label = "main";
  w.title = "Quillbark";
  w.url = "index.html";
  w.width = 1440;
  w.height = 900;
  w.min_width = 1024;
  w.min_height = 720;
  w.decorations = false;

  c.content_security_policy = policy_text();

  // The Windows folders of the asset scope ("AppData/Roaming") are the
  // roaming data folder here.
  c.asset_scope =
      PathScope({"$ROAMING/Quillbark/time-machine/**", "$ROAMING/Quillbark/unreal/**",
                 "$ROAMING/Quillbark/unreal-thumbs/**"},
                {"**/.env*", "**/.git/**", "**/*.pem", "**/*.key", "**/.credentials.json",
                 "**/auth.json", "**/oauth_creds.json", "**/.ssh/**"},
                vars);

  c.dev_url = "http://localhost:1420/";
  c.frontend_dist = "../dist";
  c.deep_link_schemes = {"quillbark"};

  c.updater.active = true;
  c.updater.dialog = false;
  // The text passes through fmt, which turns each doubled brace into a single one. Four braces
  // therefore leave two, and the stored endpoint contains {{target}}, the exact form updater_url
  // looks for.
  c.updater.endpoints.push_back(fmt::format(
      "{}/api/updater/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}?channel=internal",
      kMakerWebOrigin));
  c.updater.pubkey = std::string(kUpdaterPubkey);

  // Schemes and updater fields must be complete before this point, because their current values
  // are copied into the JSON; a later change to them would not show there. Each begin needs its
  // matching end for the text to be valid.
  json::Writer p(c.plugin_settings_json);
  p.begin_object();
  p.key("deep-link");
  p.begin_object();
  p.key("desktop");
  p.begin_object();
  p.key("schemes");
  p.begin_array();
  for (const auto& scheme : c.deep_link_schemes) p.string(scheme);
  p.end_array();
  p.end_object();
  p.end_object();
  p.key("updater");
  p.begin_object();
  p.key("active");
  p.boolean(c.updater.active);
  p.key("dialog");
  p.boolean(c.updater.dialog);
  p.key("endpoints");
  p.begin_array();
  for (const auto& e : c.updater.endpoints) p.string(e);
  p.end_array();
  p.key("pubkey");
  p.string(c.updater.pubkey);
  // Read by the Windows installer only; kept so the settings stay whole.
  p.key("windows");
  p.begin_object();
  p.key("installMode");
  p.string("passive");
  p.end_object();
  p.end_object();
  p.end_object();
  return c;
}

std::string updater_url(const std::string& endpoint, std::string_view target, std::string_view arch,
                        std::string_view current_version) {
  std::string out = endpoint;
  const auto fill = [&out](std::string_view placeholder, std::string_view value) {
    // The search resumes after the inserted value, so a value that contains its own placeholder
    // cannot loop forever. A placeholder that does not occur leaves the text unchanged.
    for (std::size_t pos = out.find(placeholder); pos != std::string::npos;
         pos = out.find(placeholder, pos + value.size()))
      out.replace(pos, placeholder.size(), value);
  };
  // With target "linux", arch "x86_64" and version "1.2.3" the path ends in "/linux/x86_64/1.2.3".
  // The passes run one after another over the same text, so a later pass also sees the values
  // inserted earlier.
  fill("{{target}}", target);
  fill("{{arch}}", arch);
  fill("{{current_version}}", current_version);
  return out;
}

}  // namespace qb::context
