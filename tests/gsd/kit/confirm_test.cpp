/*
 * Checks how a confirmation is asked for, granted and used up. A request is first held against
 * running work and what is on disk, then shown in a dialog, and a yes mints a token bound to one
 * action and one subject, which must match when the token is spent. The first tests drive the
 * token store and the dialog step directly; the fixture's tests go through request_confirmation
 * with a scripted dialog, whose recorded requests show whether the user would have been asked at
 * all.
 */
#include "gsd/confirm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "gsd/admission.h"
#include "gsd/kit/extract.h"
#include "kit_env.h"
#include "kit_pack.h"

namespace qb::gsd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the same answer to every request and keeps the requests, so a test can check both the
// wording shown and that nothing was shown.
class ScriptedDialog : public platform::ConfirmDialog {
 public:
  explicit ScriptedDialog(Answer answer) : answer_(answer) {}
  Answer ask(const Request& request) override {
    asked.push_back(request);
    return answer_;
  }
  std::vector<Request> asked;

 private:
  Answer answer_;
};

TEST(GsdConfirmTokens, AreSpentOnceForTheirOwnActionWithin120Seconds) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  // The store reads the time through this reference, so moving now forward ages its tokens without
  // waiting.
  ConfirmTokens tokens([&now] { return now; });
  const std::string token = tokens.mint(ConfirmKind::Install, "1.19.0");
  EXPECT_EQ(token.size(), 36u);
  // A wrong action or a wrong version is refused without using the token up: the same token is
  // still accepted below.
  EXPECT_EQ(tokens.spend(token, ConfirmKind::Revert, "1.19.0").error().message(),
            "confirmation was given for a different action");
  EXPECT_EQ(tokens.spend(token, ConfirmKind::Install, "1.18.0").error().message(),
            "confirmation was given for a different action");
  // The limit is inclusive. Minted at 1000 s, the token is still good at 1120 s; the later one,
  // minted at 1120 s, is refused one nanosecond past 1240 s.
  now += 120s;
  EXPECT_TRUE(tokens.spend(token, ConfirmKind::Install, "1.19.0"));
  EXPECT_EQ(tokens.spend(token, ConfirmKind::Install, "1.19.0").error().message(),
            "confirmation missing, already used or expired");

  const std::string late = tokens.mint(ConfirmKind::Install, "1.19.0");
  now += 120s + 1ns;
  EXPECT_EQ(tokens.spend(late, ConfirmKind::Install, "1.19.0").error().message(),
            "confirmation missing, already used or expired");
}

TEST(GsdConfirmTokens, TheDialogMintsOnlyOnYes) {
  ConfirmTokens tokens;
  ConfirmationRequest request{.subject = "abc", .kind = ConfirmKind::ApproveLicence};
  // With no dialog to show, the answer counts as declined, the same as closing the window.
  EXPECT_TRUE(std::holds_alternative<confirmation::Declined>(
      confirm_with_dialog(nullptr, tokens, request, "1.19.0")));
  ScriptedDialog closed(platform::ConfirmDialog::Answer::Closed);
  EXPECT_TRUE(std::holds_alternative<confirmation::Declined>(
      confirm_with_dialog(&closed, tokens, request, "1.19.0")));
  ScriptedDialog yes(platform::ConfirmDialog::Answer::Confirm);
  auto reply = confirm_with_dialog(&yes, tokens, request, "1.19.0");
  auto* confirmed = std::get_if<confirmation::Confirmed>(&reply);
  ASSERT_NE(confirmed, nullptr);
  // Approving a licence gives two tokens: one for the approval, bound to the subject "abc", and
  // one for the install that follows, bound to the version passed as the last argument.
  ASSERT_TRUE(confirmed->install_token);
  EXPECT_EQ(tokens.spend(confirmed->token, ConfirmKind::ApproveLicence, "1.19.0").error().message(),
            "confirmation was given for a different action");
  EXPECT_TRUE(tokens.spend(confirmed->token, ConfirmKind::ApproveLicence, "abc"));
  EXPECT_TRUE(tokens.spend(*confirmed->install_token, ConfirmKind::Install, "1.19.0"));
  // A refusal that concerns no particular runtime leaves the key out instead of writing null.
  EXPECT_EQ(json::to_string(GsdConfirmation{confirmation::Refused{RefusalCode::ChainRunning}}),
            R"({"kind":"refused","code":"chain_running"})");
}

TEST(GsdConfirmTokens, SetBindingIsSortedAndExact) {
  std::vector<ConfirmItem> items{{.adapter_id = "codex", .installed = "1.18.0"},
                                 {.adapter_id = "claude"}};
  // The items go in as codex, claude and come out sorted by id, so the order of selection does not
  // matter. A runtime with nothing installed is written as "new".
  EXPECT_EQ(set_binding_text(items, "1.19.0"), "claude:new->1.19.0,codex:1.18.0->1.19.0");
}

class GsdConfirmRequest : public ::testing::Test {
 protected:
  test::KitEnv env;
  std::shared_ptr<GsdAdmission> admission = std::make_shared<GsdAdmission>();
  std::shared_ptr<ScriptedDialog> dialog =
      std::make_shared<ScriptedDialog>(platform::ConfirmDialog::Answer::Confirm);
  // Built from admission and dialog, which must therefore be declared above it. The probe reports
  // each command line tool as present, so the result does not depend on what the machine has
  // installed.
  ConfirmationContext context{
      .tokens = std::make_shared<ConfirmTokens>(),
      .state = std::make_shared<GsdState>(admission),
      .dialog = dialog,
      .cli_probe = [](std::string_view) -> Result<bool> { return true; },
  };

  // A refusal is a successful reply that carries a reason code, so the check here fails only when
  // the request itself returned an error.
  GsdConfirmation ask(std::string_view action, std::string_view subject,
                      std::optional<std::vector<std::string>> runtimes = std::nullopt) {
    auto reply = request_confirmation(context, action, subject, runtimes);
    EXPECT_TRUE(reply) << reply.error().message();
    return *reply;
  }
  static std::string text(const GsdConfirmation& reply) { return json::to_string(reply); }

  // The packed kit of that version installed into the runtime's folder.
  void install(const std::string& packed, const std::string& flag, const fs::path& config) {
    // Leaving early, here or at an ASSERT, ends just this helper and not the test that called it.
    // Callers have to check for failure or skipping before they go on.
    QB_REQUIRE_ANY_NODE(node);
    qb::test::TempDir unpack;
    auto package = extract_kit_archive(test::packed(packed), unpack / "x");
    ASSERT_TRUE(package);
    ASSERT_TRUE(run_kit_installer(node, *package, {flag, "--global"}, config));
  }
};

TEST_F(GsdConfirmRequest, RefusesWhatDoesNotFitWhatIsOnDisk) {
  // Nine entries are refused as not_supported with no runtime named, while two equal entries are
  // refused as a duplicate that names codex. The size of the list is therefore judged before its
  // repeats.
  const std::vector<std::string> nine(9, "codex");
  struct Case {
    std::string action, subject;
    std::optional<std::vector<std::string>> runtimes;
    std::string reply;
  } cases[] = {
      {"install", "1.18.0", std::nullopt, R"({"kind":"refused","code":"subject"})"},
      {"repair", "1.19.0", std::nullopt, R"({"kind":"refused","code":"subject"})"},
      {"install_set", "", std::vector<std::string>{"codex", "codex"},
       R"({"kind":"refused","code":"subject","runtime":"codex"})"},
      {"install_set", "", std::vector<std::string>{"gemini"},
       R"({"kind":"refused","code":"not_supported","runtime":"gemini"})"},
      {"install_set", "", std::vector<std::string>{"nobody"},
       R"({"kind":"refused","code":"not_supported"})"},
      {"install_set", "", nine, R"({"kind":"refused","code":"not_supported"})"},
      {"approve_licence", "1.19.0", std::nullopt, R"({"kind":"refused","code":"subject"})"},
      {"revert", "1.19.0-none", std::nullopt, R"({"kind":"refused","code":"subject"})"},
      {"cli_tools_add", "", std::nullopt, R"({"kind":"refused","code":"not_supported"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(ask(c.action, c.subject, c.runtimes)), c.reply) << c.action;
  // All of these are turned down before the user is asked anything.
  EXPECT_TRUE(dialog->asked.empty());
}

TEST_F(GsdConfirmRequest, AKitChangeOrAChainCheckRefusesAtOnce) {
  {
    // The change is held until the end of this block. The next block holds a chain check instead,
    // and once both are released the same request goes through.
    auto change = begin_kit_change(admission);
    ASSERT_TRUE(change);
    EXPECT_EQ(text(ask("install", "1.19.0")), R"({"kind":"refused","code":"busy"})");
  }
  {
    auto check = take_check_admission(admission, "project");
    ASSERT_TRUE(check);
    EXPECT_EQ(text(ask("install", "1.19.0")), R"({"kind":"refused","code":"chain_running"})");
  }
  auto reply = ask("install", "1.19.0");
  auto* confirmed = std::get_if<confirmation::Confirmed>(&reply);
  ASSERT_NE(confirmed, nullptr);
  // One dialog for three requests: the two refused ones did not reach the user.
  ASSERT_EQ(dialog->asked.size(), 1u);
  EXPECT_EQ(dialog->asked[0].title, "Install GSD 1.19.0?");
  EXPECT_EQ(dialog->asked[0].message,
            "Quillbark will download GSD 1.19.0, check its fingerprint and licence, and install "
            "it into your account's .claude folder.");
  EXPECT_TRUE(context.tokens->spend(confirmed->token, ConfirmKind::Install, "1.19.0"));
}

TEST_F(GsdConfirmRequest, UpdateSetNamesEachRuntimeAndBindsTheirVersions) {
  // One runtime is a version behind and the other is current, so a single request covers both an
  // update and a runtime with nothing to do.
  install("gsd-core-1.18.0", "--codex", env.home() / ".codex");
  install("gsd-core-1.19.0", "--cursor", env.home() / ".cursor");
  if (HasFatalFailure() || IsSkipped()) return;
  auto reply = ask("update_set", "", std::vector<std::string>{"codex", "cursor"});
  ASSERT_TRUE(std::holds_alternative<confirmation::Confirmed>(reply)) << text(reply);
  ASSERT_EQ(dialog->asked.size(), 1u);
  const auto& shown = dialog->asked[0];
  // The count includes Cursor although its version stays the same; the message below says so on
  // its line.
  EXPECT_EQ(shown.title, "Update GSD to 1.19.0 for 2 agents?");
  EXPECT_EQ(shown.confirm_label, "Update 2 agents");
  EXPECT_NE(shown.message.find("\n\nCodex: 1.18.0 to 1.19.0\nCursor: already 1.19.0, no change\n\n"
                               "Installing for Codex and Cursor also saves"),
            std::string::npos)
      << shown.message;
  // The token is bound to the version each runtime had when the user agreed, the unchanged one
  // included. If either version differs later, the text no longer matches and the token is
  // refused.
  EXPECT_TRUE(context.tokens->spend(std::get<confirmation::Confirmed>(reply).token,
                                    ConfirmKind::UpdateSet,
                                    "codex:1.18.0->1.19.0,cursor:1.19.0->1.19.0"));
  // A switch needs a newer kit; without one nothing is asked.
  EXPECT_EQ(text(ask("switch", "", std::vector<std::string>{"cursor"})),
            R"({"kind":"refused","code":"subject","runtime":"cursor"})");
}

}  // namespace
}  // namespace qb::gsd
