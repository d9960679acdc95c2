#include "app/context/config.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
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

bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    const auto part = text.substr(start, end - start);
    if (part.empty()) return false;
    for (const char c : part)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    start = end + 1;
  }
  return true;
}

std::string policy_text() {
  return fmt::format(
      "default-src 'self' quillbark: {}; script-src 'self' 'unsafe-inline'; style-src 'self' "
      "'unsafe-inline'; "
      "connect-src 'self' {} {} ipc: quillbark:; img-src 'self' asset: data: https:; "
      "media-src 'self' asset: blob:; frame-src http://localhost:* http://127.0.0.1:*",
      kMakerDomainWildcard, kMakerWebOrigin, kMakerApiOrigin);
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto d1 = text.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) ||
      !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

AppConfig make_app_config(const PathVariables& vars) {
  AppConfig c;
  c.product_name = "Quillbark";
  c.version_text = kProgramVersion;
  auto version = parse_semver(c.version_text);
  if (!version) {
    std::fprintf(stderr, "the built-in version %s is not a semantic version\n", kProgramVersion);
    std::abort();
  }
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
  c.updater.endpoints.push_back(fmt::format(
      "{}/api/updater/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}?channel=internal",
      kMakerWebOrigin));
  c.updater.pubkey = std::string(kUpdaterPubkey);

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
    for (std::size_t pos = out.find(placeholder); pos != std::string::npos;
         pos = out.find(placeholder, pos + value.size()))
      out.replace(pos, placeholder.size(), value);
  };
  fill("{{target}}", target);
  fill("{{arch}}", arch);
  fill("{{current_version}}", current_version);
  return out;
}

}  // namespace qb::context
