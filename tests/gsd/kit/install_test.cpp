/*
 * Runs the whole install against packed fixture kits served by a local HTTPS server, with a real
 * Node running the fixture installer in a private home. A request carries a confirmation token;
 * the run then downloads, checks the digest, compares the licence, backs up and installs, and puts
 * files back if the installer fails. Each test changes one service, archive, token or environment
 * variable and checks the JSON outcome together with the files, backups and progress left behind.
 * Refusals come back as outcomes of kind failed, not as errors.
 */
#include "gsd/install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "gsd/admission.h"
#include "gsd/kit/archive.h"
#include "gsd/kit/backup_list.h"
#include "gsd/kit/extract.h"
#include "gsd/kit/file_hash.h"
#include "kit_env.h"
#include "kit_pack.h"
#include "support/scoped_env.h"

namespace qb::gsd {
namespace {

namespace fs = std::filesystem;
using Step = std::pair<GsdProgressStep, bool>;

// Says yes to every dialog.
struct Answers : platform::ConfirmDialog {
  Answer ask(const Request&) override { return Answer::Confirm; }
};

// The services capture the fixture by pointer and read its members when called, so a test may
// change the manifest or swap a service after SetUp and before an install. Confirmation tokens,
// admission and state are shared by all installs of one test, as they would be within one running
// program.
class GsdInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = test::any_node();
    // Skipping in SetUp also keeps the test body from running, so no test sees an empty node path.
    if (!found) GTEST_SKIP() << "no Node on PATH to run the fixture kit";
    node = *found;
    services.manifest = [this] { return manifest; };
    // The count goes up before the real download starts, so failed attempts are counted too.
    services.download = [this](std::string_view url) {
      ++downloads;
      return download_kit_archive(url);
    };
    services.installer = [](const fs::path& n, const fs::path& package,
                            const std::vector<std::string>& args,
                            const std::optional<fs::path>& config) {
      return run_kit_installer(n, package, args, config);
    };
    // The version is fixed while the path is the Node really found, so results do not depend on
    // which version this machine reports.
    services.find_node = [this]() -> NodeLookup { return node_lookup::Found{"24.0.0", node}; };
    services.locations = [] { return kit_locations(); };
    services.kit_changed = [this] { ++kit_changes; };
  }

  // The packed archive of that name served as the pinned release.
  void pin(const std::string& packed) {
    // Address and digest have to change together, or the download would fail its digest check. The
    // pinned version stays 1.19.0 whatever the archive is called.
    manifest.tarball_url = server.url("/-/" + packed + ".tgz");
    manifest.tarball_integrity = test::packed_sri(packed);
  }

  // A claude token is bound to the bare pinned version. Tokens for other runtimes name the runtime
  // and both versions, as in codex:new->1.19.0.
  std::string claude_token(ConfirmKind kind = ConfirmKind::Install) {
    return tokens->mint(kind, "1.19.0");
  }

  // Progress is appended to one list, so a second install in the same test continues after the
  // first one's steps. The token is passed as text, and it is the run that decides whether to
  // spend it.
  GsdInstallOutcome install(const std::string& token, std::string runtime = "claude",
                            InstallIntent intent = InstallIntent::Install,
                            std::optional<std::string> approval = std::nullopt) {
    InstallRequest request{
        .row = runtime_by_id(runtime),
        .intent = intent,
        .confirm_token = token,
        .licence_approval_token = std::move(approval),
        .progress =
            [this](GsdProgressStep step, bool done) {
              // The test with two installs reports from two threads, so the list needs a lock.
              std::lock_guard lock(progress_mutex);
              progress.emplace_back(step, done);
            },
    };
    auto outcome = run_gsd_install(services, tokens, state, request);
    EXPECT_TRUE(outcome) << outcome.error().message();
    return *outcome;
  }

  // Puts the packed kit of that version into a runtime folder.
  void preinstall(const std::string& packed, const std::string& flag, const fs::path& config) {
    // This goes straight to the installer, so it leaves no backup, cached archive or progress
    // behind. A failed assertion here only leaves this helper; the calling test carries on.
    qb::test::TempDir unpack;
    auto package = extract_kit_archive(test::packed(packed), unpack / "x");
    ASSERT_TRUE(package);
    ASSERT_TRUE(run_kit_installer(node, *package, {flag, "--global"}, config));
  }

  static std::string text(const GsdInstallOutcome& outcome) { return json::to_string(outcome); }
  fs::path claude() const { return env.home() / ".claude"; }
  std::vector<BackupRecord> backups(const std::string& runtime = "claude") {
    return list_runtime_backups(env.data() / "gsd-backups", runtime).value();
  }

  test::KitEnv env;
  test::HttpsServer server;
  // Points the TLS library at the test server's certificate so that the download accepts it. The
  // server must be declared above this member and the manifest, since both are initialised from
  // it.
  qb::test::ScopedEnv trust{"SSL_CERT_FILE", server.cert()};
  fs::path node;
  PinnedManifest manifest = server.manifest();
  InstallServices services;
  std::shared_ptr<ConfirmTokens> tokens = std::make_shared<ConfirmTokens>();
  std::shared_ptr<GsdAdmission> admission = std::make_shared<GsdAdmission>();
  // Built from the admission object above, so the order of these two members matters.
  std::shared_ptr<GsdState> state = std::make_shared<GsdState>(admission);
  std::mutex progress_mutex;
  std::vector<Step> progress;
  // Atomic because two installs can run at the same time.
  std::atomic<int> downloads{0};
  int kit_changes = 0;
};

TEST_F(GsdInstall, AFreshInstallDownloadsChecksAndInstalls) {
  const auto outcome = install(claude_token());
  EXPECT_EQ(text(outcome), R"({"kind":"installed","version":"1.19.0"})");
  using S = GsdProgressStep;
  // Each step is reported twice, false at its start and true at its end. A fresh install has no
  // backing-up step, although a backup record is still made, as checked below.
  EXPECT_EQ(progress, (std::vector<Step>{{S::Downloading, false},
                                         {S::Downloading, true},
                                         {S::Verifying, false},
                                         {S::Verifying, true},
                                         {S::Licence, false},
                                         {S::Licence, true},
                                         {S::Installing, false},
                                         {S::Installing, true}}));
  EXPECT_EQ(test::read_file(claude() / "gsd-core/VERSION"), "1.19.0\n");
  EXPECT_TRUE(fs::is_regular_file(claude() / "skills/gsd-plan-phase/SKILL.md"));
  EXPECT_TRUE(fs::is_regular_file(env.data() / "gsd/accepted-licence.json"));
  EXPECT_TRUE(read_cached_archive(env.data() / "gsd/tarballs", "1.19.0"));
  const auto made = backups();
  ASSERT_EQ(made.size(), 1u);
  // With no earlier kit the record carries the version "none", so the absence of a kit is recorded
  // as well.
  EXPECT_EQ(made[0].version, "none");
  EXPECT_EQ(made[0].kind, "pre-install");
  EXPECT_EQ(kit_changes, 1);

  // Already at the pin and intact: nothing happens and the token stays.
  const std::string token = claude_token();
  EXPECT_EQ(text(install(token)), R"({"kind":"installed","version":"1.19.0"})");
  EXPECT_EQ(downloads, 1);
  // Spending succeeds only for a token that is still unused, which proves that the second install
  // left it alone.
  EXPECT_TRUE(tokens->spend(token, ConfirmKind::Install, "1.19.0"));
}

TEST_F(GsdInstall, AnotherRuntimeNotesTheSharedDefaultsItWrote) {
  const auto outcome = install(tokens->mint(ConfirmKind::Install, "codex:new->1.19.0"), "codex");
  EXPECT_EQ(text(outcome), R"({"kind":"installed","version":"1.19.0"})");
  const fs::path defaults = env.home() / ".gsd/defaults.json";
  ASSERT_TRUE(fs::is_regular_file(defaults));
  const auto made = backups("codex");
  ASSERT_EQ(made.size(), 1u);
  // The absent list names files that did not exist before the install. The @gsd-defaults prefix
  // marks one kept in the shared .gsd folder of the home, outside codex's own folder.
  EXPECT_NE(std::find(made[0].absent.begin(), made[0].absent.end(), "@gsd-defaults/defaults.json"),
            made[0].absent.end());
  const fs::path folder = env.data() / "gsd-backups/codex" / made[0].id;
  // The hash of the shared file as the install left it is stored next to the backup, so a later
  // edit can be told from the installed content.
  EXPECT_EQ(test::read_file(folder / "shared-after.json"),
            R"({"@gsd-defaults/defaults.json":")" + *hash_file_hex(defaults) + R"("})");
  // A switch at the pin spends its token, binding codex's version, and is refused
  // before anything changes.
  const std::string update = tokens->mint(ConfirmKind::Switch, "codex:1.19.0->1.19.0");
  EXPECT_EQ(text(install(update, "codex", InstallIntent::Switch)),
            R"({"kind":"failed","code":"unknown","replaced":false})");
  // Still the one backup of the first install, so the refusal came before a new one was made.
  EXPECT_EQ(backups("codex").size(), 1u);
}

TEST_F(GsdInstall, AConfirmedUpdateOfAnOddlyVersionedKitIsAcceptedByTheInstall) {
  const fs::path codex = env.home() / ".codex";
  preinstall("gsd-core-1.18.0", "--codex", codex);
  // The space and comma are there to test the token: it binds the installed version, so
  // confirmation and install must both read this odd text in the same way or the token would not
  // match.
  test::write_file(codex / "gsd-core/VERSION", "1.18.0 beta,x\n");
  // The context shares the token store and state with the install; a token minted in another store
  // would be unknown to it.
  ConfirmationContext context{
      .tokens = tokens,
      .state = state,
      .dialog = std::make_shared<Answers>(),
      .cli_probe = [](std::string_view) -> Result<bool> { return true; },
  };
  auto reply = request_confirmation(context, "upgrade", "", std::vector<std::string>{"codex"});
  ASSERT_TRUE(reply) << reply.error().message();
  // The reply can hold other answers than a confirmation, so the pointer is checked before the
  // token is taken from it.
  const auto* confirmed = std::get_if<confirmation::Confirmed>(&*reply);
  ASSERT_NE(confirmed, nullptr) << json::to_string(*reply);
  EXPECT_EQ(text(install(confirmed->token, "codex")), R"({"kind":"installed","version":"1.19.0"})");
}

TEST_F(GsdInstall, AChangedLicenceWaitsForApproval) {
  pin("gsd-core-licence-changed");
  // The run stops at the licence step and leaves the new licence pending in the state. The checks
  // below show that neither kit files nor a backup were written by then.
  EXPECT_TRUE(std::holds_alternative<install_outcome::LicenceChanged>(install(claude_token())));
  const auto pending = state->pending_licence();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->version, "1.19.0");
  EXPECT_FALSE(fs::exists(claude() / "gsd-core"));
  EXPECT_TRUE(backups().empty());

  // The approval is bound to the hash of the pending text, so it cannot serve for a different
  // licence. It goes along with an install token and does not replace it.
  const std::string approval = tokens->mint(ConfirmKind::ApproveLicence, pending->licence_sha256);
  const auto outcome = install(claude_token(), "claude", InstallIntent::Install, approval);
  EXPECT_EQ(text(outcome), R"({"kind":"installed","version":"1.19.0"})");
  EXPECT_FALSE(state->pending_licence());
  // The accepted text on disk is now the new one, so it becomes the record for later comparisons.
  EXPECT_NE(test::read_file(env.data() / "gsd/accepted-licence.json").find("One more condition"),
            std::string::npos);
}

TEST_F(GsdInstall, ALicenceDifferingOnlyInLineEndsNeedsNoApproval) {
  // The digest pinned here belongs to this very archive, so the run gets past verification and the
  // licence comparison is what is tested.
  pin("gsd-core-licence-crlf");
  EXPECT_EQ(text(install(claude_token())), R"({"kind":"installed","version":"1.19.0"})");
}

TEST_F(GsdInstall, LicenceChangedIsReportedWithBothTexts) {
  pin("gsd-core-licence-changed");
  const auto outcome = install(claude_token());
  const auto* changed = std::get_if<install_outcome::LicenceChanged>(&outcome);
  ASSERT_NE(changed, nullptr) << text(outcome);
  EXPECT_TRUE(changed->new_licence.ends_with("One more condition applies."));
  // Both texts are returned whole, and the new one is exactly the recorded one plus a blank line
  // and the added sentence, with no newline at the end.
  EXPECT_EQ(changed->recorded_licence + "\n\nOne more condition applies.", changed->new_licence);
  // A failed install with an approval token clears the pending change.
  services.download = [](std::string_view) -> Result<std::string> {
    return fail(ErrorKind::Io, "offline");
  };
  // The token text was never minted, but the download fails first and decides the outcome. The
  // pending licence is cleared all the same, so the user is not left with an approval for an
  // install that has ended.
  EXPECT_EQ(text(install(claude_token(), "claude", InstallIntent::Install, "stale")),
            R"({"kind":"failed","code":"download","replaced":false})");
  EXPECT_FALSE(state->pending_licence());
}

TEST_F(GsdInstall, AnUpgradeKeepsTheCachedArchiveOfTheVersionItReplaces) {
  preinstall("gsd-core-1.18.0", "--claude", claude());
  // The preinstall helper does not fill the cache, so the old archive is put there by hand with
  // its own digest.
  ASSERT_TRUE(write_cached_archive(env.data() / "gsd/tarballs", "1.18.0",
                                   test::packed("gsd-core-1.18.0"),
                                   test::packed_sri("gsd-core-1.18.0")));
  EXPECT_EQ(text(install(claude_token(ConfirmKind::Upgrade))),
            R"({"kind":"installed","version":"1.19.0"})");
  // Download, verify and licence take two entries each, indexes 0 to 5, so index 6 is the first
  // entry after them. An upgrade reports its backup there, where a fresh install goes straight to
  // installing.
  EXPECT_EQ(progress[6], Step(GsdProgressStep::BackingUp, false));
  const auto made = backups();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].version, "1.18.0");
  ASSERT_TRUE(made[0].tarball);
  // The backup refers to the archive of the replaced version, not to the one just downloaded.
  EXPECT_EQ(made[0].tarball->integrity, test::packed_sri("gsd-core-1.18.0"));
  const fs::path folder = env.data() / "gsd-backups/claude" / made[0].id;
  EXPECT_TRUE(load_backup(folder));
  // Backed-up files keep their path relative to the runtime folder, below a folder named files.
  EXPECT_EQ(test::read_file(folder / "files/gsd-core/VERSION"), "1.18.0\n");
}

TEST_F(GsdInstall, AFailingInstallerIsPutBack) {
  preinstall("gsd-core-1.18.0", "--claude", claude());
  // Taken before the upgrade, so that the restored manifest can be compared byte for byte through
  // its hash.
  const std::string manifest_hash = *hash_file_hex(claude() / "gsd-file-manifest.json");
  // Set only after the old kit is in place, because the helper runs the same fixture installer and
  // would fail too.
  qb::test::ScopedEnv exit_code("GSD_FIXTURE_EXIT", "3");
  qb::test::ScopedEnv stray("GSD_FIXTURE_STRAY", "notes/stray.txt");
  const auto outcome = install(claude_token());
  // Here replaced is true because the installer had already run and its changes were undone;
  // refusals made before that point report false.
  EXPECT_EQ(text(outcome), R"({"kind":"failed","code":"installer","replaced":true})");
  EXPECT_EQ(test::read_file(claude() / "gsd-core/VERSION"), "1.18.0\n");
  EXPECT_EQ(*hash_file_hex(claude() / "gsd-file-manifest.json"), manifest_hash);
  // A file the backup knows nothing about is left where it is, so putting the kit back does not
  // delete what may be the user's own.
  EXPECT_TRUE(fs::exists(claude() / "notes/stray.txt"));
  EXPECT_EQ(progress.back(), Step(GsdProgressStep::Restoring, true));
  const auto made = backups();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].version, "1.18.0");
  // The change callback stays silent when the old kit has been restored.
  EXPECT_EQ(kit_changes, 0);
}

TEST_F(GsdInstall, AFailedFreshInstallRemovesWhatTheInstallerMade) {
  qb::test::ScopedEnv exit_code("GSD_FIXTURE_EXIT", "3");
  const auto outcome = install(claude_token());
  EXPECT_EQ(text(outcome), R"({"kind":"failed","code":"installer","replaced":true})");
  // There was no earlier kit to put back, so undoing means deleting what the installer created,
  // including files it wrote before it failed.
  EXPECT_FALSE(fs::exists(claude() / "gsd-core"));
  EXPECT_FALSE(fs::exists(claude() / "skills/gsd-plan-phase"));
  EXPECT_FALSE(fs::exists(claude() / "gsd-file-manifest.json"));
}

TEST_F(GsdInstall, RefusesBeforeChangingAnything) {
  // The installed kit is ahead of the pin, so a plain install would be a downgrade and is refused
  // before a backup is made.
  preinstall("gsd-core-1.20.0", "--claude", claude());
  EXPECT_EQ(text(install(claude_token())),
            R"({"kind":"failed","code":"newer_than_pin","replaced":false})");
  EXPECT_TRUE(backups().empty());

  // Switch is for a newer kit only: codex has none.
  EXPECT_EQ(text(install(tokens->mint(ConfirmKind::Switch, "codex:new->1.19.0"), "codex",
                         InstallIntent::Switch)),
            R"({"kind":"failed","code":"unknown","replaced":false})");
  // A token of another runtime is refused and kept.
  const std::string other = tokens->mint(ConfirmKind::Install, "cursor:new->1.19.0");
  EXPECT_EQ(text(install(other, "codex")), R"({"kind":"failed","code":"token","replaced":false})");
  // The token can still be spent for the runtime it was minted for, so a mismatch does not use it
  // up.
  EXPECT_TRUE(tokens->spend(other, ConfirmKind::Install, "cursor:new->1.19.0"));
}

TEST_F(GsdInstall, NoNodeMeansNoDownload) {
  services.find_node = []() -> NodeLookup { return node_lookup::Missing{}; };
  EXPECT_EQ(text(install(claude_token())),
            R"({"kind":"failed","code":"node_missing","replaced":false})");
  // Node is looked for before the download and before the first progress report, so both stay
  // untouched.
  EXPECT_EQ(downloads, 0);
  EXPECT_TRUE(progress.empty());
}

TEST_F(GsdInstall, AWrongDigestIsAFingerprintFailure) {
  // The digest is well formed but belongs to another archive, so the failure comes from comparing
  // and not from parsing.
  manifest.tarball_integrity = test::packed_sri("gsd-core-1.18.0");
  EXPECT_EQ(text(install(claude_token())),
            R"({"kind":"failed","code":"fingerprint","replaced":false})");
  EXPECT_FALSE(fs::exists(claude() / "gsd-core"));
}

TEST_F(GsdInstall, ThisBuildsPlaceholderReleaseStopsAtTheDownload) {
  manifest = pinned_manifest();
  // The build's own manifest and download take the place of the test server's, so this runs the
  // services a real install gets. The failed download must be an ordinary outcome with nothing
  // replaced.
  services.download = default_install_services().download;
  EXPECT_EQ(text(install(claude_token())),
            R"({"kind":"failed","code":"download","replaced":false})");
}

TEST_F(GsdInstall, OfTwoInstallsAtOnceOneIsBusy) {
  // The first promise tells the test that an install has reached the installer; the second lets
  // that install go on. Together they make the overlap certain without relying on timing.
  std::promise<void> inside;
  std::promise<void> second_done;
  // A shared future can be copied, which the installer's function wrapper needs; a plain future
  // can only be moved.
  auto release = second_done.get_future().share();
  // The working installer is saved before the member is overwritten, otherwise the new one would
  // call itself.
  auto real = services.installer;
  std::atomic<bool> first_call{true};
  services.installer = [&, release](const fs::path& n, const fs::path& package,
                                    const std::vector<std::string>& args,
                                    const std::optional<fs::path>& config) {
    // The exchange gives true to one caller only, so the promise is set once; setting it twice
    // would throw.
    if (first_call.exchange(false)) {
      inside.set_value();
      // The wait has an end, so a test that fails before releasing it cannot hang for ever.
      release.wait_for(std::chrono::seconds(30));
    }
    return real(n, package, args, config);
  };
  const std::string first_token = claude_token();
  // The future is declared after everything the thread uses by reference. Its destructor waits for
  // the thread, so those objects outlive it even when the assertion below ends the test early.
  std::future<GsdInstallOutcome> first =
      std::async(std::launch::async, [&] { return install(first_token); });
  // The second install may start only once the first is known to be inside, or either of them
  // could be the busy one.
  ASSERT_EQ(inside.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::string second_token = claude_token();
  EXPECT_EQ(text(install(second_token)), R"({"kind":"failed","code":"busy","replaced":false})");
  second_done.set_value();
  EXPECT_EQ(text(first.get()), R"({"kind":"installed","version":"1.19.0"})");
  // Being turned away as busy does not spend the token, so the user can try again with the same
  // confirmation.
  EXPECT_TRUE(tokens->spend(second_token, ConfirmKind::Install, "1.19.0"));
}

}  // namespace
}  // namespace qb::gsd
