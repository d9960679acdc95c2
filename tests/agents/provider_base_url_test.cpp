/*
 * Checks the guard between a user's custom base URL and the HTTP client that will send an API key
 * there. A URL is parsed, its host is judged as a literal address or looked up, one blocked
 * address is enough to refuse it, and an accepted name comes back with the addresses it was judged
 * by as pins. Most tests pass in a lookup that answers from a table, so the results don't depend
 * on the network; one uses the system's own. The joining of the chat completions path is checked
 * at the end.
 */
#include "agents/provider_base_url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

// 100.64.0.0/10 is carrier-grade NAT, where cloud metadata services also
// live; a NAT64 address reaches the IPv4 address in its last 32 bits.
TEST(ProviderBaseUrl, CarrierGradeNatAndNat64AreBlockedLikeWhatTheyReach) {
  const std::pair<const char*, bool> cases[] = {
      {"100.64.0.0", true},         {"100.100.100.200", true},   {"100.127.255.255", true},
      {"100.63.255.255", false},    {"100.128.0.0", false},      {"::ffff:100.100.100.200", true},
      {"64:ff9b::a9fe:a9fe", true}, {"64:ff9b::7f00:1", true},   {"64:ff9b::a00:1", true},
      {"64:ff9b::6464:64c8", true}, {"64:ff9b::808:808", false}, {"64:ff9b:0:1::a9fe:a9fe", false},
  };
  for (const auto& [address, blocked] : cases)
    EXPECT_EQ(is_blocked_ip(boost::asio::ip::make_address(address)), blocked) << address;
}

// A lookup answering from a table; a name it lacks is not found.
HostResolver table_resolver(std::map<std::string, std::vector<std::string>> answers,
                            std::vector<std::string>* asked = nullptr) {
  // The table is moved into the lambda, but the record of questions is only a pointer, so the
  // caller's vector must outlive the resolver. A null pointer turns recording off.
  return [answers = std::move(answers),
          asked](const std::string& host) -> Result<std::vector<boost::asio::ip::address>> {
    // Recorded before the search, so a name that is not found counts as a lookup too.
    if (asked) asked->push_back(host);
    auto found = answers.find(host);
    if (found == answers.end())
      return std::unexpected(Error(ErrorKind::NotFound, "Name or service not known"));
    // A name listed with no addresses succeeds with an empty list, which is a different case from
    // a name that is missing; the check must refuse both.
    std::vector<boost::asio::ip::address> addresses;
    for (const auto& text : found->second) addresses.push_back(boost::asio::ip::make_address(text));
    return addresses;
  };
}

TEST(ProviderBaseUrl, CustomBaseUrlIsCheckedBeforeItIsUsed) {
  const std::string profile = "https://api.x.ai/v1";
  // The outcome is the start of the accepted URL or of the error message, whichever the call
  // yields.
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
  // Only one name can be resolved. A literal or loopback alias that got as far as the lookup would
  // fail with the "could not resolve" message, not the one expected.
  const HostResolver resolve = table_resolver({{"llm.example.com", {"203.0.113.7"}}});
  for (const auto& c : cases) {
    auto checked = check_custom_base_url(profile, c.custom, c.confirmed, resolve);
    const std::string got = checked ? checked->url : checked.error().message();
    // A prefix is compared because the reason after "not a valid URL" comes from the parser.
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.custom.value_or("<none>") << " -> " << got;
  }
}

TEST(ProviderBaseUrl, AHostNameIsJudgedByEveryAddressItResolvesTo) {
  // The family of the resolved address picks the wording. Mapped and NAT64 addresses are blocked
  // for the IPv4 address inside them but reported as IPv6, in brackets.
  const std::string ssrf4 =
      ", which is in a blocked private / loopback / link-local / metadata range (SSRF \u2014 "
      "Pitfall 7)";
  const std::string ssrf6 =
      ", which is in a blocked loopback / ULA / link-local range (SSRF \u2014 Pitfall 7)";
  // "mixed.example" lists two public addresses before the private one, so a check that stopped at
  // the first answer, or at the first of each family, would accept it.
  const HostResolver resolve = table_resolver({
      {"metadata.google.internal", {"169.254.169.254"}},
      {"alias.example", {"127.0.0.1"}},
      {"cgnat.example", {"100.100.100.200"}},
      {"mixed.example", {"203.0.113.7", "2001:db8::7", "10.0.0.5"}},
      {"ula.example", {"2001:db8::7", "fd00::1"}},
      {"nat64.example", {"64:ff9b::a9fe:a9fe"}},
      {"mapped.example", {"::ffff:192.168.1.1"}},
      {"empty.example", {}},
  });
  struct Case {
    std::string url;
    std::string refusal;
  };
  const Case cases[] = {
      {"https://metadata.google.internal/computeMetadata/v1",
       "custom base-URL host 'metadata.google.internal' resolves to 169.254.169.254" + ssrf4},
      {"https://alias.example/v1",
       "custom base-URL host 'alias.example' resolves to 127.0.0.1" + ssrf4},
      {"https://cgnat.example/v1",
       "custom base-URL host 'cgnat.example' resolves to 100.100.100.200" + ssrf4},
      {"https://mixed.example/v1",
       "custom base-URL host 'mixed.example' resolves to 10.0.0.5" + ssrf4},
      {"https://ula.example/v1",
       "custom base-URL host 'ula.example' resolves to [fd00::1]" + ssrf6},
      {"https://nat64.example/v1",
       "custom base-URL host 'nat64.example' resolves to [64:ff9b::a9fe:a9fe]" + ssrf6},
      {"https://mapped.example/v1",
       "custom base-URL host 'mapped.example' resolves to [::ffff:192.168.1.1]" + ssrf6},
      // The name is looked up as the client would send it: escapes decoded.
      {"https://%6d%69xed.example/v1",
       "custom base-URL host '%6d%69xed.example' resolves to 10.0.0.5" + ssrf4},
      {"https://nowhere.example/v1",
       "could not resolve custom base-URL host 'nowhere.example': Name or service not known"},
      {"https://empty.example/v1",
       "could not resolve custom base-URL host 'empty.example': no address"},
      {"https://b%C3%BCcher.example/v1",
       "custom base-URL host 'b%C3%BCcher.example' is not a plain ASCII host name (write an "
       "international name in its xn-- form)"},
      // Literal addresses the lookup never sees.
      {"https://100.100.100.200/latest/meta-data",
       "custom base-URL host '100.100.100.200' is in a blocked private / loopback / link-local / "
       "metadata range (SSRF \u2014 Pitfall 7)"},
      {"https://[64:ff9b::a9fe:a9fe]/v1",
       "custom base-URL host '[64:ff9b::a9fe:a9fe]' is in a blocked loopback / ULA / link-local "
       "range (SSRF \u2014 Pitfall 7)"},
  };
  for (const auto& c : cases) {
    auto checked = check_custom_base_url("https://api.x.ai/v1", c.url, true, resolve);
    // The assertion must be fatal: the next line reads the error, which exists only when the check
    // has refused.
    ASSERT_FALSE(checked) << c.url;
    EXPECT_EQ(checked.error().message(), c.refusal);
  }
}

// Pins close the gap between check and connection. If the client looked the name up again, it
// could get a different, blocked address.
TEST(ProviderBaseUrl, AnAllowedNameIsPinnedToTheAddressesItWasJudgedBy) {
  std::vector<std::string> asked;
  const HostResolver resolve =
      table_resolver({{"llm.example.com", {"203.0.113.7", "2001:db8::7"}}}, &asked);
  struct Case {
    std::string url;
    std::vector<http::PinnedHost> pins;
  };
  const Case cases[] = {
      {"https://llm.example.com/v1",
       {{.host = "llm.example.com", .port = 443, .addresses = {"203.0.113.7", "2001:db8::7"}}}},
      {"https://llm.example.com:8443/v1",
       {{.host = "llm.example.com", .port = 8443, .addresses = {"203.0.113.7", "2001:db8::7"}}}},
      {"https://llm.example.com:/v1",
       {{.host = "llm.example.com", .port = 443, .addresses = {"203.0.113.7", "2001:db8::7"}}}},
      // A shorthand number is its own answer.
      {"https://134744072/v1", {{.host = "134744072", .port = 443, .addresses = {"8.8.8.8"}}}},
      {"https://203.0.113.9/v1", {}},
      {"https://[2001:db8::9]/v1", {}},
  };
  for (const auto& c : cases) {
    auto checked = check_custom_base_url("https://api.x.ai/v1", c.url, true, resolve);
    ASSERT_TRUE(checked) << c.url << ": " << checked.error().message();
    // The URL comes back exactly as entered, even with the empty port; only the pins carry the
    // normalised port.
    EXPECT_EQ(checked->url, c.url);
    EXPECT_EQ(checked->pins, c.pins) << c.url;
  }
  // Only the names were looked up, each once.
  EXPECT_EQ(asked, std::vector<std::string>(3, "llm.example.com"));

  // The profile's own URL is neither looked up nor pinned.
  auto profile = check_custom_base_url("https://api.x.ai/v1", std::nullopt, false, resolve);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->url, "https://api.x.ai/v1");
  EXPECT_TRUE(profile->pins.empty());
  EXPECT_EQ(asked.size(), 3u);
}

TEST(ProviderBaseUrl, TheDefaultLookupIsTheSystems) {
  auto local = resolve_host_with_system("localhost");
  ASSERT_TRUE(local) << local.error().message();
  // The system may list the IPv6 loopback as well, in either order, so the address is searched for
  // and not expected first.
  EXPECT_NE(std::ranges::find(*local, boost::asio::ip::make_address("127.0.0.1")), local->end());

  // ".invalid" never resolves: the check refuses instead of passing it on.
  auto checked = check_custom_base_url("https://api.x.ai/v1", "https://nowhere.invalid/v1", true);
  // The call above leaves out the resolver argument and so uses the default lookup.
  ASSERT_FALSE(checked);
  // The match ends at the colon because the system's own error text differs between platforms.
  EXPECT_TRUE(checked.error().message().starts_with(
      "could not resolve custom base-URL host 'nowhere.invalid': "))
      << checked.error().message();
}

// Trailing slashes, however many, are removed before the path is added, so a base URL can be
// stored as the user typed it.
TEST(ProviderBaseUrl, ChatCompletionsUrlHasExactlyOneSlash) {
  EXPECT_EQ(chat_completions_url("https://a.example/v1"), "https://a.example/v1/chat/completions");
  EXPECT_EQ(chat_completions_url("https://a.example/v1/"), "https://a.example/v1/chat/completions");
  EXPECT_EQ(chat_completions_url("https://a.example/v1//"),
            "https://a.example/v1/chat/completions");
}

}  // namespace
}  // namespace qb::agents
