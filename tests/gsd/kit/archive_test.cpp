/*
 * Checks how a kit archive is downloaded, verified against a pinned sha512 integrity string and
 * kept in a cache folder. Bytes count as good only when their digest matches the recorded value,
 * both after a download and on each read from the cache. Files are written so that a failed write
 * leaves the old content. The download tests run against a local HTTPS server whose certificate is
 * made known through SSL_CERT_FILE.
 */
#include "gsd/kit/archive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <string>

#include "kit_env.h"
#include "kit_pack.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qb::gsd {
namespace {

using test::HttpsServer;

// Success becomes an empty string, so one expected text per row covers both outcomes.
std::string error_of(const Result<void>& r) {
  return r ? "" : r.error().message();
}
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "" : r.error().message();
}

TEST(KitArchiveIntegrity, RefusesEveryFormButOneSha512Value) {
  const std::string bytes = "the archive";
  const std::string good = sri_sha512(bytes);
  // base64 of 48 bytes: a sha384-sized digest.
  const std::string digest48 = "sha512-" + std::string(64, 'A');
  // The prefix "sha512-" is 7 characters long, so substr(7) keeps the digest and the second row is
  // wrong in its algorithm name only. A trailing line feed is refused here, although the cache
  // reader trims one before it verifies.
  struct Case {
    std::string integrity;
    std::string error;
  } cases[] = {
      {good, ""},
      {"sha384-" + good.substr(7),
       "integrity string is not a single sha512 SRI value (expected 'sha512-<base64>')"},
      {"sha512-", "integrity string is not a single sha512 SRI value"},
      {good + " " + good, "integrity string is not a single sha512 SRI value"},
      {good + "\n", "integrity string is not a single sha512 SRI value"},
      {"sha512-not*base64", "integrity string is not valid base64"},
      {digest48, "integrity digest is not 64 bytes (sha512)"},
      {sri_sha512("another archive"),
       "downloaded bytes do not match the pinned integrity (sha512)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(verify_sri_sha512(bytes, c.integrity)), c.error) << c.integrity;

  std::string flipped = bytes;
  // Flipping a single bit must be enough to fail.
  flipped[3] ^= 0x01;
  EXPECT_EQ(error_of(verify_sri_sha512(flipped, good)),
            "downloaded bytes do not match the pinned integrity (sha512)");
}

TEST(KitArchiveIntegrity, VerifiesThePackedFixtureWithItsSri) {
  EXPECT_TRUE(
      verify_sri_sha512(test::packed("gsd-core-1.19.0"), test::packed_sri("gsd-core-1.19.0")));
}

TEST(KitArchiveNames, PlainVersionsAndBackupIds) {
  // 127 letters and a dot make 128 characters, which pass, while 129 do not. A dot may end the id
  // but not begin it.
  EXPECT_TRUE(is_plain_backup_id(std::string(127, 'a') + "."));
  EXPECT_FALSE(is_plain_backup_id(std::string(129, 'a')));
  EXPECT_FALSE(is_plain_backup_id(".a"));
  EXPECT_TRUE(check_backup_version("1.0.0-rc.1+build_7"));
  EXPECT_EQ(error_of(check_backup_version("1/2")),
            "refused backup version '1/2': not a plain version string");
}

TEST(KitArchiveCache, KeepsAVerifiedCopyAndTrustsNoHalfWrittenOne) {
  qb::test::TempDir dir;
  const std::string bytes = test::packed("gsd-core-1.18.0");
  const std::string integrity = test::packed_sri("gsd-core-1.18.0");
  ASSERT_TRUE(write_cached_archive(dir.path(), "1.18.0", bytes, integrity));
  auto read = read_cached_archive(dir.path(), "1.18.0");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->bytes, bytes);
  EXPECT_FALSE(std::filesystem::exists(dir / "gsd-core-1.18.0.tgz.partial"));

  // An integrity file with a line feed after the value is trimmed.
  test::write_file(dir / "gsd-core-1.18.0.tgz.integrity", integrity + "\n");
  EXPECT_TRUE(read_cached_archive(dir.path(), "1.18.0"));

  // New bytes without their integrity are refused.
  test::write_file(dir / "gsd-core-1.18.0.tgz", test::packed("gsd-core-1.20.0"));
  EXPECT_EQ(error_of(read_cached_archive(dir.path(), "1.18.0")),
            "downloaded bytes do not match the pinned integrity (sha512)");
  // The version becomes part of the file name, so it is checked first: the error is about the
  // version and not about an archive that was not found.
  EXPECT_EQ(error_of(read_cached_archive(dir.path(), "1.x/..")), "not a plain version string");
  EXPECT_TRUE(error_of(read_cached_archive(dir.path(), "2.0.0"))
                  .starts_with("no recorded integrity for the cached archive: "));
}

TEST(KitArchiveCache, AWriteThatCannotFinishLeavesTheOldFileAndNoPartial) {
  qb::test::TempDir dir;
  const std::filesystem::path target = dir / "accepted-licence.json";
  ASSERT_TRUE(write_file_atomic(target, "old\n"));
  // A file-size limit makes the write fail half-way, as a full disk would.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  // Only the soft limit is lowered, because a process may raise that again up to the untouched
  // hard limit without special rights.
  small.rlim_cur = 4096;
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that the function can report. 10000 bytes against a limit of 4096 make that
  // certain.
  auto* handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_file_atomic(target, std::string(10000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  // Limit and handler apply to the whole process, so both are put back before the checks, which
  // would otherwise run under them.
  std::signal(SIGXFSZ, handler);
  EXPECT_TRUE(error_of(written).starts_with("cannot write a file: ")) << error_of(written);
  EXPECT_EQ(test::read_file(target), "old\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "accepted-licence.json.partial"));
}

class KitDownload : public ::testing::Test {
 protected:
  // The order of these members matters: they are initialised as declared, and the variable needs
  // the certificate of a server that already exists.
  HttpsServer server;
  qb::test::ScopedEnv trust{"SSL_CERT_FILE", server.cert()};
};

TEST_F(KitDownload, FetchesThePinnedArchiveOverHttps) {
  auto bytes = download_kit_archive(server.url("/-/gsd-core-1.19.0.tgz"));
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_TRUE(verify_sri_sha512(*bytes, test::packed_sri("gsd-core-1.19.0")));
}

TEST_F(KitDownload, RefusesOtherSchemesWithoutConnecting) {
  const std::string port = std::to_string(server.port());
  // The scheme is compared as written, so "HTTPS" in capitals is refused like plain HTTP. The
  // error text shows that the URL was turned down before any request.
  for (const std::string& url : {"http://127.0.0.1:" + port + "/-/gsd-core-1.19.0.tgz",
                                 "HTTPS://127.0.0.1:" + port + "/-/gsd-core-1.19.0.tgz"})
    EXPECT_EQ(error_of(download_kit_archive(url)), "refused a non-HTTPS download URL") << url;
  // A redirect may not take it to plain HTTP either.
  EXPECT_TRUE(error_of(download_kit_archive(server.url("/redirect-http")))
                  .starts_with("download request failed: "));
}

TEST_F(KitDownload, ReportsTheStatusAndEnforcesTheSizeCap) {
  EXPECT_EQ(error_of(download_kit_archive(server.url("/-/missing.tgz"))),
            "download failed: HTTP 404 Not Found");
  EXPECT_EQ(error_of(download_kit_archive(server.url("/status/304"))),
            "download failed: HTTP 304 Not Modified");
  // The default cap is 67108864 bytes, or 64 MiB. One byte more is refused, and exactly that size
  // passes below.
  EXPECT_EQ(error_of(download_kit_archive(server.url("/declared/67108865"))),
            "download is larger than the allowed size");
  auto exact = download_kit_archive(server.url("/exact/67108864"));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 67108864u);
  // Without a declared length the running total cuts it.
  EXPECT_EQ(error_of(download_kit_archive(server.url("/chunked/2000001"), 2000000)),
            "download is larger than the allowed size");
  // A 204 is a success with no bytes, unlike the 304 above, so a successful download may still be
  // empty.
  auto empty = download_kit_archive(server.url("/status/204"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(KitDownload, RefusesAServerItDoesNotTrust) {
  // The licence text holds no certificate, so the server that the other tests accept is now
  // unknown and the request itself fails.
  qb::test::ScopedEnv untrusted("SSL_CERT_FILE", (test::fixture_kit() / "LICENSE").string());
  EXPECT_TRUE(error_of(download_kit_archive(server.url("/-/gsd-core-1.19.0.tgz")))
                  .starts_with("download request failed: "));
}

}  // namespace
}  // namespace qb::gsd
