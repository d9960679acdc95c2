#include "util/redact/redact.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <map>
#include <random>
#include <string>

namespace qb::redact {
namespace {

const std::string k20 = "AbCdEfGhIj0123456789";  // 20 key characters
const std::string kR = "[REDACTED]";

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class RedactSecrets : public ::testing::TestWithParam<Case> {};

TEST_P(RedactSecrets, ReplacesEverySecretShape) {
  EXPECT_EQ(redact_secrets(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RedactSecrets,
    ::testing::Values(
        Case{"anthropic", "key sk-ant-" + k20 + "_-x end", "key " + kR + " end"},
        Case{"openrouter", "sk-or-v1-" + k20, kR}, Case{"xai", "xai-" + k20, kR},
        Case{"factory", "(fk-" + k20 + ")", "(" + kR + ")"}, Case{"generic", "sk-" + k20, kR},
        Case{"generic_19_chars_stays", "sk-" + k20.substr(1), "sk-" + k20.substr(1)},
        Case{"github_classic", "ghp_" + k20, kR}, Case{"github_oauth", "gho_" + k20, kR},
        Case{"github_app", "ghs_" + k20, kR}, Case{"gitlab", "glpat-" + k20, kR},
        Case{"slack_bot", "xoxb-123-456-" + k20, kR},
        // Form 10 stops at the underscore; the rest is too short for the entropy rule.
        Case{"slack_underscore_splits", "xoxb-" + k20 + "_tail", kR + "_tail"},
        Case{"aws_key_id", "id=AKIAABCDEFGHIJKLMNOP;", "id=" + kR + ";"},
        // Only prefix and 16 are taken; the left-over is short and plain.
        Case{"aws_followed_by_more", "AKIAABCDEFGHIJKLMNOPQRS", kR + "QRS"},
        Case{"aws_too_short", "AKIAABCDEFGHIJKLMNO", "AKIAABCDEFGHIJKLMNO"},
        Case{"bearer", "Authorization: Bearer " + k20, "Authorization: " + kR},
        Case{"bearer_tab_and_symbols", "Bearer\t\tab.cd_ef-gh+ij/kl0123456789", kR},
        Case{"bearer_unicode_space", "Bearer\u00a0\u2003" + k20 + " x", kR + " x"},
        Case{"bearer_line_separator", "Bearer\u2028" + k20, kR},
        Case{"bearer_lowercase_stays", "authorization: bearer " + k20,
             "authorization: bearer " + k20},
        Case{"bearer_short_stays", "Bearer abc.def", "Bearer abc.def"},
        Case{"github_fine_grained", "github_pat_" + k20 + k20, kR},
        Case{"stripe_live", "sk_live_" + k20, kR}, Case{"stripe_test", "sk_test_" + k20, kR},
        Case{"stripe_restricted", "rk_live_" + k20 + " rk_test_" + k20, kR + " " + kR},
        Case{"jwt", "token eyJhbGciOiJIUz.eyJzdWIiOiIxMj.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV end",
             "token " + kR + " end"},
        Case{"jwt_header_alone", "h=eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9&", "h=" + kR + "&"},
        Case{"google", "AIza" + std::string(30, 'x') + "_-a-b", kR},
        Case{"google_34_stays", "AIza" + std::string(34, 'x'), "AIza" + std::string(34, 'x')},
        Case{"several_in_one_line", "a=sk-ant-" + k20 + " b=ghp_" + k20 + " c=AKIAABCDEFGHIJKLMNOP",
             "a=" + kR + " b=" + kR + " c=" + kR},
        Case{"entropy_32_distinct", "x 0123456789ABCDEFGHIJKLMNOPQRSTUV y", "x " + kR + " y"},
        Case{"entropy_31_stays", "0123456789ABCDEFGHIJKLMNOPQRSTU",
             "0123456789ABCDEFGHIJKLMNOPQRSTU"},
        Case{"entropy_one_letter_stays", std::string(40, 'a'), std::string(40, 'a')},
        Case{"sha256_hex_stays", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Case{"git_hash_stays", "commit 9fceb02d0ae598e95dc970b74767f19372d61af8",
             "commit 9fceb02d0ae598e95dc970b74767f19372d61af8"},
        Case{"uuid_stays", "123e4567-e89b-12d3-a456-426614174000",
             "123e4567-e89b-12d3-a456-426614174000"},
        Case{"empty", "", ""},
        Case{"plain_line", "INFO dispatcher: turn started role=coder",
             "INFO dispatcher: turn started role=coder"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RedactSecretsOrder, EarlierFormsWinAndTheMarkerIsStable) {
  // Form 1 consumes the key before the generic form 5 or the bearer form see it.
  EXPECT_EQ(redact_secrets("Bearer sk-ant-" + k20), "Bearer " + kR);
  EXPECT_EQ(redact_secrets(redact_secrets("x sk-" + k20)), "x " + kR);
  EXPECT_EQ(redact_secrets(kR + kR), kR + kR);
}

TEST(RedactSecretsPatterns, AreCompiledOnceAndValid) {
  auto patterns = secret_patterns();
  ASSERT_EQ(patterns.size(), 18u);
  for (const re2::RE2* pattern : patterns) EXPECT_TRUE(pattern->ok()) << pattern->pattern();
  EXPECT_EQ(secret_patterns().data(), patterns.data());
  EXPECT_TRUE(high_entropy_run_pattern().ok());
}

// The random-run rule written directly on the published pattern.
std::string reference_runs(const std::string& text) {
  std::string out;
  re2::StringPiece input(text), run;
  const char* copied = text.data();
  while (re2::RE2::FindAndConsume(&input, high_entropy_run_pattern(), &run)) {
    std::map<char, int> counts;
    for (char c : run) ++counts[c];
    double entropy = 0;
    for (auto [c, n] : counts) {
      const double p = static_cast<double>(n) / static_cast<double>(run.size());
      entropy -= p * std::log2(p);
    }
    if (entropy > 4.5) {
      out.append(copied, run.data());
      out += kR;
      copied = run.data() + run.size();
    }
  }
  out.append(copied, text.data() + text.size());
  return out;
}

TEST(RedactSecretsRuns, AgreeWithTheRunPatternOnRandomText) {
  std::mt19937 rng(20261113);
  const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .:/=\u00e9";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 200);
    for (int i = 0; i < length; ++i) {
      // Mostly letters and digits, so long runs are common.
      text +=
          rng() % 10 == 0 ? alphabet[62 + rng() % (alphabet.size() - 62)] : alphabet[rng() % 62];
    }
    ASSERT_EQ(redact_secrets(text), reference_runs(text)) << text;
  }
}

std::string hide_user(std::string text) {
  re2::RE2::GlobalReplace(&text, user_path_pattern(), "\\1[USER]");
  return text;
}

TEST(UserPathPattern, HidesTheAccountSegmentAndKeepsThePrefixCase) {
  ASSERT_TRUE(user_path_pattern().ok());
  EXPECT_EQ(user_path_pattern().NamedCapturingGroups().at("prefix"), 1);
  EXPECT_EQ(user_path_pattern().NamedCapturingGroups().at("user"), 2);

  EXPECT_EQ(hide_user("/home/bob/project"), "/home/[USER]/project");
  EXPECT_EQ(hide_user("d:/users/Eve/x"), "d:/users/[USER]/x");
  EXPECT_EQ(hide_user(R"(C:\Users\alice\AppData)"), R"(C:\Users\[USER]\AppData)");
  EXPECT_EQ(hide_user("/Users/carol and /HOME/dan"), "/Users/[USER] and /HOME/[USER]");
  EXPECT_EQ(hide_user(R"(C:\Users\)"), R"(C:\Users\)");
  EXPECT_EQ(hide_user("/home/ x"), "/home/ x");
}

}  // namespace
}  // namespace qb::redact
