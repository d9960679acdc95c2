#pragma once
// The one release of the GSD kit this build installs, fixed when the program
// is built (resources/gsd/pinned.json, embedded; the build option
// QB_GSD_PINNED_JSON names another file).
//
//   const PinnedManifest& pin = pinned_manifest();   // parsed once, then shared

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json/record.h"

namespace qb::gsd {

// The pinned kit version; the manifest names the same.
inline constexpr std::string_view kPinnedKitVersion = "1.19.0";

struct PinnedManifest {
  std::string package;
  std::string version;
  std::string tarball_url;
  // "sha512-" and the base64 form of the archive's SHA-512 digest.
  std::string tarball_integrity;
  std::string licence_spdx;
  std::string licence_text;
  // SHA-256 (lowercase hexadecimal) of the normalised licence text.
  std::string licence_sha256;
};
QB_JSON_RECORD(PinnedManifest, field("package", &PinnedManifest::package),
               field("version", &PinnedManifest::version),
               field("tarball_url", &PinnedManifest::tarball_url),
               field("tarball_integrity", &PinnedManifest::tarball_integrity),
               field("licence_spdx", &PinnedManifest::licence_spdx),
               field("licence_text", &PinnedManifest::licence_text),
               field("licence_sha256", &PinnedManifest::licence_sha256))

// Every key required and a string; unknown keys ignored; a repeated key
// refused. Fails with "resources/gsd/pinned.json is malformed".
Result<PinnedManifest> parse_pinned_manifest(std::string_view bytes);

// The manifest parsed from `bytes`; a malformed one is a defect of the build,
// so the program stops with the sentence above.
PinnedManifest pinned_manifest_or_stop(std::string_view bytes);

// The embedded manifest, parsed by the first caller, shared read-only after.
const PinnedManifest& pinned_manifest();

// The embedded resource's bytes.
std::string_view embedded_pinned_json();

struct GsdPinnedDto {
  std::string package;
  std::string version;
  std::string licence_spdx;
};
QB_JSON_RECORD(GsdPinnedDto, field("package", &GsdPinnedDto::package),
               field("version", &GsdPinnedDto::version),
               field("licenceSpdx", &GsdPinnedDto::licence_spdx))

// The command: never fails.
Result<GsdPinnedDto> gsd_pinned();

}  // namespace qb::gsd
