/*
 * Exercises the keychain functions over two backends: a JSON file named by
 * kTestCredentialStoreVar, and the Secret Service when that variable is unset. Entries are kept
 * apart by a service name derived from the namespace variable at the time of the call, so a
 * ScopedEnv inside a test switches to another set of entries. A lookup ends in a value, no value
 * or an error, and the tests hold the last two apart, because a caller that took a broken store
 * for an empty one would treat a stored secret as missing.
 */
#include "platform/credentials/credential_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

// The entry as text: its value, "<none>" or "<error: ...>".
std::string read(std::string_view entry) {
  // The outer result fails when the store cannot be read; the inner optional is empty when the
  // store works but has no such entry.
  auto got = keychain_get(entry);
  if (!got) return "<error: " + got.error().message() + ">";
  return got->value_or("<none>");
}

TEST(CredentialStore, ServiceNameFollowsTheNamespaceVariable) {
  struct Case {
    std::optional<std::string> ns;
    std::string service;
  };
  // Characters are replaced one for one, not byte by byte: the two bytes \xC3\x84 give a single
  // '-', so that case is the prefix, '-', then "b-c". ASCII letters are lowered, and the part
  // after the prefix is cut at 48 characters, so 60 x's leave 48.
  const Case cases[] = {
      {std::nullopt, "quillbark-session"},
      {"", "quillbark-session"},
      {"Test Run#2", "quillbark-isolated-test-run-2"},
      {"\xC3\x84"
       "B c",
       "quillbark-isolated--b-c"},
      {std::string(60, 'x'), "quillbark-isolated-" + std::string(48, 'x')},
      {"\xF0\x9F\x94\x91"
       "--A",
       "quillbark-isolated----a"},
      {"bad\xFF", "quillbark-session"},  // not valid UTF-8: counts as unset
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keychain_service_name_for(c.ns), c.service) << c.ns.value_or("<unset>");
    // The same value now goes through the variable, so the name read from the environment must
    // agree with the one computed from an argument.
    ScopedEnv env(kKeychainNamespaceVar.data(), c.ns);
    EXPECT_EQ(keychain_service_name(), c.service);
  }
}

struct CredentialStoreFile : ::testing::Test {
  // Declared first because store builds its path from it; members are destroyed in reverse, so the
  // folder outlives the variable that points into it.
  TempDir dir;
  ScopedEnv store{kTestCredentialStoreVar.data(), (dir / "secrets.json").string()};
  ScopedEnv ns{kKeychainNamespaceVar.data(), std::nullopt};
};

TEST_F(CredentialStoreFile, WritesReadsAndDeletesEntriesUnderTheServiceName) {
  EXPECT_EQ(read("session-jwt"), "<none>");
  ASSERT_TRUE(keychain_set_verified("session-jwt", "tok\xC3\xA9n"));
  EXPECT_EQ(read("session-jwt"), "tok\xC3\xA9n");
  EXPECT_EQ(
      std::filesystem::status(dir / "secrets.json").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    // Another namespace neither sees nor changes the default service's entries.
    ScopedEnv other(kKeychainNamespaceVar.data(), "run 7");
    EXPECT_EQ(read("session-jwt"), "<none>");
    ASSERT_TRUE(keychain_set_verified("session-jwt", "isolated"));
    ASSERT_TRUE(keychain_delete("session-jwt"));
  }
  // Both namespaces used the same entry name, so a delete that ignored the service name would have
  // removed this value.
  EXPECT_EQ(read("session-jwt"), "tok\xC3\xA9n");
  ASSERT_TRUE(keychain_delete("session-jwt"));
  EXPECT_EQ(read("session-jwt"), "<none>");
  // Deleting an absent entry is a success, so callers need no lookup first.
  EXPECT_TRUE(keychain_delete("never-written"));
}

TEST_F(CredentialStoreFile, TheHostedAccountTokenIsItsOwnEntry) {
  auto token = [] {
    auto got = supabase_token_entry();
    if (!got) return "<error: " + got.error().message() + ">";
    return got->value_or("<none>");
  };
  EXPECT_EQ(token(), "<none>");
  ASSERT_TRUE(keychain_set_verified("session-jwt", "other"));
  EXPECT_EQ(token(), "<none>");
  ASSERT_TRUE(keychain_set_verified("supabase-token", "sb-token"));
  EXPECT_EQ(token(), "sb-token");
}

TEST_F(CredentialStoreFile, RefusesAValueOverTheLimitAndStoresNothing) {
  const std::string too_long_text =
      "keyring error: Attribute 'password encoded as UTF-16' is longer than platform limit of "
      "2560 chars";
  // The limit counts UTF-16 bytes: 1280 letters take 2 bytes each, 2560 in all, which just fits.
  // One letter more makes 2562 and is refused.
  ASSERT_TRUE(keychain_set_verified("long", std::string(1280, 'a')));
  EXPECT_EQ(read("long"), std::string(1280, 'a'));

  auto refused = keychain_set_verified("longer", std::string(1281, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), too_long_text);
  EXPECT_EQ(read("longer"), "<none>");

  // A character outside the Basic Multilingual Plane takes two units.
  std::string astral(1279, 'a');
  astral.append("\xF0\x9F\x94\x91");
  // 1279 letters plus one surrogate pair make 1281 units, so this is refused although it has just
  // 1280 characters.
  auto astral_refused = keychain_set_verified("astral", astral);
  ASSERT_FALSE(astral_refused);
  EXPECT_EQ(astral_refused.error().message(), too_long_text);
}

TEST(CredentialStore, AStoreThatCannotBeReadFailsInsteadOfLookingEmpty) {
  TempDir dir;
  // A folder where the file should be exists but cannot be read as one, unlike a missing file,
  // which counts as an empty store.
  std::filesystem::create_directory(dir / "a-folder");
  ScopedEnv store(kTestCredentialStoreVar.data(), (dir / "a-folder").string());
  auto read = keychain_get("github-token");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("Platform secure storage failure: "))
      << read.error().message();
  auto write = keychain_set_verified("github-token", "x");
  ASSERT_FALSE(write);
  EXPECT_TRUE(
      write.error().message().starts_with("keyring error: Platform secure storage failure: "));
}

// The real Secret Service client, on a session bus that does not exist: the
// user's own keyring is never reached.
TEST(CredentialStore, NoReachableSecretServiceIsAStoreFailure) {
#if defined(__SANITIZE_THREAD__)
  // libsecret and GLib are not instrumented and sync with futexes
  // ThreadSanitizer cannot see: every report would be about them.
  GTEST_SKIP() << "libsecret cannot run under ThreadSanitizer";
#endif
  TempDir dir;
  ScopedEnv store(kTestCredentialStoreVar.data(), std::nullopt);
  // The socket path lies in the fresh temporary folder and nothing listens there, so the
  // connection fails at once.
  test::ScopedProcessEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  auto read = keychain_get("openrouter-byo-key");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("Couldn't access platform secure storage: "))
      << read.error().message();
  auto write = keychain_set_verified("openrouter-byo-key", "sk-test");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().message().starts_with(
      "keyring error: Couldn't access platform secure storage: "))
      << write.error().message();
}

}  // namespace
}  // namespace qb::platform
