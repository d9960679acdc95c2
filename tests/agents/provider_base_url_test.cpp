#include "agents/provider_base_url.h"

#include <gtest/gtest.h>

namespace qb::agents {
namespace {

TEST(ProviderBaseUrl, BlockedAddressesCoverPrivateLoopbackAndLinkLocalRanges) {
  struct Case {
    std::string address;
    bool blocked;
  };
  const Case cases[] = {
      {"169.254.169.254", true}, {"172.31.0.1", true},  {"172.32.0.1", false},
      {"172.15.255.255", false}, {"10.1.2.3", true},    {"127.0.0.1", true},
      {"0.1.2.3", true},         {"192.168.0.9", true}, {"192.169.0.9", false},
      {"8.8.8.8", false},        {"::", true},          {"::1", true},
      {"::ffff:10.0.0.1", true}, {"::10.0.0.1", true},  {"::ffff:8.8.8.8", false},
      {"fc00::1", true},         {"fdff::1", true},     {"fe80::1", true},
      {"febf::1", true},         {"fec0::1", false},    {"2001:db8::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_blocked_ip(boost::asio::ip::make_address(c.address)), c.blocked) << c.address;
}

TEST(ProviderBaseUrl, CustomBaseUrlIsCheckedBeforeItIsUsed) {
  const std::string profile = "https://api.x.ai/v1";
  struct Case {
    std::optional<std::string> custom;
    bool confirmed;
    std::string outcome;
  };
  const std::string ssrf4 =
      "is in a blocked private / loopback / link-local / metadata range (SSRF \u2014 Pitfall 7)";
  const Case cases[] = {
      {std::nullopt, false, profile},
      {"", true, "custom base-URL must not be empty"},
      {"http://api.example.com/v1/this-part-is-cut-off", true,
       "custom base-URL must start with https:// (got: http://api.example.com/v1/this-p)"},
      {"https://exa mple.com", true, "custom base-URL is not a valid URL: "},
      {"https:///v1", true, "custom base-URL has no host"},
      {"https://169.254.169.254/latest", true, "custom base-URL host '169.254.169.254' " + ssrf4},
      {"https://127.1/v1", true, "custom base-URL host '127.1' " + ssrf4},
      {"https://[::ffff:10.0.0.1]/v1", true,
       "custom base-URL host '[::ffff:10.0.0.1]' is in a blocked loopback / ULA / link-local range "
       "(SSRF \u2014 Pitfall 7)"},
      {"https://Api.LocalHost/v1", true,
       "custom base-URL host 'Api.LocalHost' is a loopback alias (blocked \u2014 Pitfall 7)"},
      // The HTTP client decodes percent escapes in a host before resolving it.
      {"https://%31%32%37.0.0.1/v1", true, "custom base-URL host '%31%32%37.0.0.1' " + ssrf4},
      {"https://%6c%6fcalhost/v1", true,
       "custom base-URL host '%6c%6fcalhost' is a loopback alias (blocked \u2014 Pitfall 7)"},
      {"https://llm.example.com/v1/", false,
       "custom base-URL override requires explicit confirmation (AlwaysConfirm: this changes where "
       "your API key is sent). Acknowledge the override in the confirmation prompt and retry."},
      {"https://llm.example.com/v1/", true, "https://llm.example.com/v1/"},
  };
  for (const auto& c : cases) {
    auto checked = check_custom_base_url(profile, c.custom, c.confirmed);
    const std::string got = checked ? *checked : checked.error().message();
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.custom.value_or("<none>") << " -> " << got;
  }
}

TEST(ProviderBaseUrl, ChatCompletionsUrlHasExactlyOneSlash) {
  EXPECT_EQ(chat_completions_url("https://a.example/v1"), "https://a.example/v1/chat/completions");
  EXPECT_EQ(chat_completions_url("https://a.example/v1/"), "https://a.example/v1/chat/completions");
  EXPECT_EQ(chat_completions_url("https://a.example/v1//"),
            "https://a.example/v1/chat/completions");
}

}  // namespace
}  // namespace qb::agents
