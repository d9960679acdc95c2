/*
 * Parses the embedded manifest on first use and shares the one result from then on; a malformed
 * manifest ends the process before any caller sees it.
 */
#include "gsd/kit/pin.h"

#include <cstdio>
#include <cstdlib>

namespace qb::gsd {

namespace {
constexpr std::string_view kMalformed = "resources/gsd/pinned.json is malformed";
}

Result<PinnedManifest> parse_pinned_manifest(std::string_view bytes) {
  auto manifest = json::read<PinnedManifest>(bytes);
  // The fixed sentence is the message, and the JSON reader's detail travels as context;
  // pinned_manifest_or_stop prints both.
  if (!manifest)
    return fail(ErrorKind::Internal, std::string(kMalformed), manifest.error().message());
  return std::move(*manifest);
}

PinnedManifest pinned_manifest_or_stop(std::string_view bytes) {
  auto manifest = parse_pinned_manifest(bytes);
  if (!manifest) {
    std::fprintf(stderr, "%s (%s)\n", manifest.error().message().c_str(),
                 manifest.error().context().c_str());
    std::abort();
  }
  return std::move(*manifest);
}

const PinnedManifest& pinned_manifest() {
  // A function-local static: one thread parses, the others wait for it.
  static const PinnedManifest manifest = pinned_manifest_or_stop(embedded_pinned_json());
  return manifest;
}

// The first call may be the one that parses, and so the one that stops the program.
Result<GsdPinnedDto> gsd_pinned() {
  const PinnedManifest& pin = pinned_manifest();
  return GsdPinnedDto{pin.package, pin.version, pin.licence_spdx};
}

}  // namespace qb::gsd
