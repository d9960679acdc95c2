// The credential store against a real Secret Service: a private D-Bus session
// bus of the test's own with gnome-keyring on it, in a temporary home, so the
// user's own keyring is never reached.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agents/provider_profiles.h"
#include "platform/credentials/credential_store.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/process/child.h"
#include "util/process/line_reader.h"
#include "util/rt/runtime.h"

namespace qb::platform {
namespace {

namespace fs = std::filesystem;

// The pipe is taken by value so that the coroutine owns it while suspended; a reference could
// dangle once the caller's temporary is gone.
rt::Task<std::optional<std::string>> first_line(boost::asio::readable_pipe pipe) {
  process::LineReader lines(std::move(pipe));
  co_return co_await lines.next();
}

class PrivateSecretService : public ::testing::Test {
 protected:
  // Brings up the bus alone. The order is fixed: the configuration must exist before the daemon
  // starts, and the address is known only after the daemon has printed it. The keyring is left to
  // start_keyring() so that a test can first look at a bus without a Secret Service.
  void SetUp() override {
    if (!fs::exists("/usr/bin/gnome-keyring-daemon") || !fs::exists("/usr/bin/dbus-daemon"))
      GTEST_SKIP() << "gnome-keyring and dbus-daemon are installed by scripts/install-deps.sh";
    fs::create_directories(dir_ / "bus");
    fs::create_directories(dir_ / "run");
    // This becomes the keyring's XDG_RUNTIME_DIR, which the XDG rules require to be accessible to
    // its owner alone.
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    // No service folders: nothing is started on demand, so the bus has a
    // Secret Service only once the test starts one.
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << (dir_ / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
           "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
           "own=\"*\"/></policy></busconfig>\n";
    // With --nofork the daemon stays the process that was spawned, so the Child handle refers to
    // the running bus. The configuration gives just a folder to listen in and the daemon picks the
    // socket name, so --print-address=1 has it write the full address to standard output.
    process::Command bus{
        .program = "/usr/bin/dbus-daemon",
        .args = {"--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"}};
    auto started = process::Child::spawn(bus);
    ASSERT_TRUE(started) << started.error().message();
    bus_.emplace(std::move(*started));
    auto address = rt::block_on(first_line(bus_->take_stdout()));
    ASSERT_TRUE(address && !address->empty());
    address_ = *address;
    // libsecret finds the bus through the process environment, so the address has to be set there
    // before the first keychain call.
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
  }

  // Starts the keyring on the private bus and waits up to 20 seconds for it to answer. The probe
  // entry is not expected to exist: has_value() is asked of the outer result, so "no such entry"
  // already means ready, while an error means try again.
  void start_keyring() {
    // The home and XDG folders all point into the temporary folder, so the keyring files are
    // created there. --unlock takes the password from standard input, hence the pipe.
    process::Command keyring{.program = "/usr/bin/gnome-keyring-daemon",
                             .args = {"--foreground", "--unlock", "--components=secrets"},
                             .env = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                                     {"HOME", dir_.path().string()},
                                     {"XDG_DATA_HOME", (dir_ / "data").string()},
                                     {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                     {"XDG_RUNTIME_DIR", (dir_ / "run").string()}},
                             .pipe_stdin = true};
    auto started = process::Child::spawn(keyring);
    ASSERT_TRUE(started) << started.error().message();
    keyring_.emplace(std::move(*started));
    auto in = keyring_->take_stdin();
    const std::string password = "test keyring password";
    // The password is far smaller than a pipe buffer, so one write takes it whole; a shorter count
    // would unlock with the wrong text.
    ASSERT_EQ(::write(in.native_handle(), password.data(), password.size()),
              static_cast<ssize_t>(password.size()));
    // The daemon reads the password up to the end of input, so it would go on waiting if this end
    // stayed open.
    in.close();
    // Ready once the service answers on the bus.
    ASSERT_TRUE(test::eventually([] { return keychain_get("readiness-probe").has_value(); },
                                 std::chrono::seconds(20)));
  }

  // Members are destroyed in reverse order: the keyring handle goes before the bus it is connected
  // to, and both go before the folder with their files and the runtime that served their pipes.
  rt::Runtime runtime_{2};
  test::TempDir dir_;
  // Clearing this variable sends the keychain calls to the Secret Service instead of the JSON test
  // file.
  test::ScopedEnv no_test_store_{kTestCredentialStoreVar.data(), std::nullopt};
  test::ScopedEnv namespace_{kKeychainNamespaceVar.data(), "secret service test"};
  std::optional<test::ScopedProcessEnv> bus_env_;
  std::optional<process::Child> bus_;
  std::optional<process::Child> keyring_;
  std::string address_;
};

TEST_F(PrivateSecretService, StoresAndReadsKeysOnceTheServiceRuns) {
#if defined(__SANITIZE_THREAD__)
  // libsecret and GLib are not instrumented and sync with futexes
  // ThreadSanitizer cannot see: every report would be about them.
  GTEST_SKIP() << "libsecret cannot run under ThreadSanitizer";
#endif
  // A bus without a Secret Service: the store fails, it does not look empty.
  auto before = keychain_get("grok-byo-key");
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().message().starts_with("Couldn't access platform secure storage: "))
      << before.error().message();
  // The provider reader passes the store's failure on behind its own prefix, so an unreachable
  // store is not reported as a key that was never added.
  auto refused = agents::read_provider_byo_key("grok");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "keychain read for provider 'grok' failed: Couldn't access platform secure storage: "))
      << refused.error().message();

  start_keyring();
  ASSERT_TRUE(keychain_set_verified("grok-byo-key", "xai-key-\xC3\xA9-1"));
  // The value was stored as "grok-byo-key" and is read back by the provider id "grok", which ties
  // the reader to that entry name.
  EXPECT_EQ(agents::read_provider_byo_key("grok"), std::string("xai-key-\xC3\xA9-1"));
  // A missing key is an error here, whereas keychain_get reports it as a success with an empty
  // optional.
  auto missing = agents::read_provider_byo_key("mistral");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no BYO API key stored for provider 'mistral' (add one in Connections)");

  // Entries of another namespace stay apart.
  {
    test::ScopedEnv other(kKeychainNamespaceVar.data(), std::nullopt);
    auto elsewhere = keychain_get("grok-byo-key");
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(elsewhere->has_value());
  }
  // Writing an existing entry replaces its value, and the read below must not find the older one.
  ASSERT_TRUE(keychain_set_verified("grok-byo-key", "xai-key-2"));
  EXPECT_EQ(agents::read_provider_byo_key("grok"), std::string("xai-key-2"));
  ASSERT_TRUE(keychain_delete("grok-byo-key"));
  // The second delete finds nothing to remove and must still succeed.
  ASSERT_TRUE(keychain_delete("grok-byo-key"));
  auto gone = keychain_get("grok-byo-key");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace qb::platform
