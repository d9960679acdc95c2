/*
 * Checks the pinned release manifest at three levels: the reply of the gsd_pinned command, the
 * embedded manifest's own values, and the parser on manifests built here. The parser cases start
 * from one JSON template whose EXTRA mark is replaced by further keys. The embedded values are
 * compared with each other, for example the licence digest with a hash computed from the licence
 * text.
 */
#include "gsd/kit/pin.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>

#include "commands/areas.h"
#include "core/command/table.h"
#include "gsd/kit_state.h"
#include "support/command_call.h"
#include "util/rt/task.h"

namespace qb::gsd {
namespace {

// Writes two lower-case digits per byte, high half first: 0xCA gives "ca". The case matters
// because the result is compared as text.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Not valid JSON until EXTRA is replaced. The mark follows the last value directly, so an added
// key must bring its own leading comma.
constexpr std::string_view kManifest = R"({
  "package": "@scope/gsd-core",
  "version": "1.19.0",
  "tarball_url": "https://registry.invalid/@scope/gsd-core/-/gsd-core-1.19.0.tgz",
  "tarball_integrity": "sha512-AAAA",
  "licence_spdx": "MIT",
  "licence_text": "text\n",
  "licence_sha256": "00"EXTRA
})";

std::string manifest_with(std::string_view extra) {
  std::string text(kManifest);
  // 5 is the length of "EXTRA".
  text.replace(text.find("EXTRA"), 5, extra);
  return text;
}

TEST(GsdPin, TheCommandRepliesThePackageVersionAndLicenceInOrder) {
  rt::Runtime runtime(1, 2);
  cmd::CommandTable table;
  cmd::register_all_commands(table);
  auto shell = std::make_shared<qb::test::TestShell>();
  shell->managed.put(std::make_shared<GsdState>(std::make_shared<GsdAdmission>()));

  const PinnedManifest& pin = pinned_manifest();
  auto answer = qb::test::call_command(table, shell, "gsd_pinned", "{}");
  ASSERT_TRUE(answer.ok) << answer.json;
  // The whole reply is compared as one string, so the order of the keys counts too.
  EXPECT_EQ(answer.json,
            R"({"package":")" + pin.package + R"(","version":"1.19.0","licenceSpdx":"MIT"})");
}

TEST(GsdPin, TheEmbeddedReleaseKeepsItsInvariants) {
  // Two threads may make the first call at once; equal addresses show that both got the same
  // object. The joins come before the comparison so that both slots are written.
  const PinnedManifest* seen[2] = {};
  std::thread a([&] { seen[0] = &pinned_manifest(); });
  std::thread b([&] { seen[1] = &pinned_manifest(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);

  const PinnedManifest& pin = pinned_manifest();
  EXPECT_EQ(pin.version, kPinnedKitVersion);
  EXPECT_TRUE(pin.package.ends_with("/gsd-core")) << pin.package;
  EXPECT_TRUE(pin.tarball_url.ends_with("/-/gsd-core-1.19.0.tgz")) << pin.tarball_url;
  EXPECT_TRUE(pin.tarball_url.starts_with("https://"));
  // A SHA-512 digest has 64 bytes, which is 88 characters in base64; with the 7 of "sha512-" that
  // makes 95.
  EXPECT_EQ(pin.tarball_integrity.size(), 95u);
  EXPECT_TRUE(pin.tarball_integrity.starts_with("sha512-"));
  EXPECT_TRUE(pin.licence_text.ends_with("\n"));
  EXPECT_EQ(pin.licence_text.find('\r'), std::string::npos);
  // The licence check relies on this: the digest is that of the trimmed text.
  std::string_view trimmed = pin.licence_text;
  // The empty check must come first, since back() on an empty view is undefined. The cast keeps
  // isspace from getting a negative value.
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
    trimmed.remove_suffix(1);
  EXPECT_EQ(pin.licence_sha256, sha256_hex(trimmed));
}

TEST(GsdPin, AManifestNeedsEveryKeyOnceAsText) {
  // An unknown key is accepted and leaves the known ones as they were.
  auto extra = parse_pinned_manifest(manifest_with(R"(, "mirror": "x")"));
  ASSERT_TRUE(extra) << extra.error().context();
  EXPECT_EQ(extra->package, "@scope/gsd-core");

  // Cuts the preceding comma together with the key and the mark, so the JSON stays well formed and
  // the absent key is its one defect.
  std::string missing(kManifest);
  missing.replace(missing.find(R"(,
  "licence_sha256": "00"EXTRA)"),
                  std::string_view(",\n  \"licence_sha256\": \"00\"EXTRA").size(), "");
  // In order: a missing key, a repeated key, a number where text is needed, and a root that is not
  // an object. They share one message.
  for (const std::string& bad : {missing, manifest_with(R"(, "version": "1.20.0")"),
                                 manifest_with(R"(, "licence_spdx": 3)"), std::string("[]")}) {
    auto parsed = parse_pinned_manifest(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), "resources/gsd/pinned.json is malformed");
  }
  EXPECT_DEATH(pinned_manifest_or_stop(missing), "resources/gsd/pinned.json is malformed");
}

}  // namespace
}  // namespace qb::gsd
