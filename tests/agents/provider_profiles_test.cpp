/*
 * Checks the provider catalogue, the exact matching of provider ids and models against it, and the
 * reading of a provider's stored key. The first two tests read one list that the whole process
 * shares, so they compare addresses as well as values. The key test keeps its own store in a
 * temporary folder and picks it through environment variables, which must be set before the
 * keychain calls that depend on them.
 */
#include "agents/provider_profiles.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <filesystem>

#include "platform/credentials/credential_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"

namespace qb::agents {
namespace {

TEST(ProviderProfiles, CatalogueHoldsTheNineProvidersInOrder) {
  EXPECT_EQ(catalog_provider_ids(),
            (std::vector<std::string>{"openrouter", "deepseek", "glm", "kimi", "minimax", "qwen",
                                      "grok", "mistral", "musespark"}));
  // One parse for the process: every call hands out the same list.
  EXPECT_EQ(&provider_profiles(), &provider_profiles());

  struct Row {
    std::string id, name, family, path, env;
    std::size_t models;
  };
  // The path column pins just the tail of base_url, and the last column is a count, so a model
  // added to or dropped from the catalogue has to be matched here.
  const Row rows[] = {
      {"openrouter", "OpenRouter", "openai", "/api/v1", "OPENROUTER_API_KEY", 6},
      {"deepseek", "DeepSeek", "anthropic", "/anthropic", "ANTHROPIC_AUTH_TOKEN", 2},
      {"glm", "GLM (Z.ai)", "anthropic", "/api/anthropic", "ANTHROPIC_AUTH_TOKEN", 2},
      {"kimi", "Kimi (Moonshot)", "anthropic", "/anthropic", "ANTHROPIC_AUTH_TOKEN", 1},
      {"minimax", "MiniMax", "anthropic", "/anthropic", "ANTHROPIC_API_KEY", 1},
      {"qwen", "Qwen", "anthropic", "/apps/anthropic", "ANTHROPIC_API_KEY", 2},
      {"grok", "Grok (xAI)", "openai", "/v1", "XAI_API_KEY", 1},
      {"mistral", "Mistral", "openai", "/v1", "MISTRAL_API_KEY", 3},
      {"musespark", "Muse Spark (Meta)", "openai", "/v1", "MODEL_API_KEY", 5},
  };
  for (const auto& row : rows) {
    const ProviderProfile* p = find_provider_profile(row.id);
    // Stops the test on an unknown id, since the lines below go through the pointer.
    ASSERT_NE(p, nullptr) << row.id;
    EXPECT_EQ(p->display_name, row.name);
    EXPECT_EQ(p->wire_family, row.family);
    EXPECT_TRUE(p->base_url.starts_with("https://")) << p->base_url;
    EXPECT_TRUE(p->base_url.ends_with(row.path)) << p->base_url;
    EXPECT_EQ(p->env_key_name, row.env);
    EXPECT_EQ(p->models.size(), row.models);
    EXPECT_TRUE(p->caps.tool_use);
  }
  EXPECT_EQ(find_provider_profile("openrouter")->models.front(), "anthropic/claude-sonnet-4.5");

  // Every entry of the document carries all seven members.
  auto doc = json::parse(provider_profiles_document());
  ASSERT_TRUE(doc);
  for (const auto& entry : doc->as_array()) EXPECT_EQ(entry.as_object().size(), 7u);
}

TEST(ProviderProfiles, LookupAndModelCheckMatchExactly) {
  EXPECT_EQ(find_provider_profile("OpenRouter"), nullptr);
  // The lookup hands out a pointer into the shared list, not one to a copy.
  EXPECT_EQ(find_provider_profile("openrouter"), &provider_profiles().front());

  struct Case {
    std::string provider;
    std::optional<std::string> model;
    std::string outcome;  // the model, or the error text
  };
  // Unset and empty models give the same text. A known provider appears under its display name, as
  // in 'Grok (xAI)', while the unknown "acme" has none and appears as its id.
  const Case cases[] = {
      {"grok", "grok-4.3", "grok-4.3"},
      {"grok", "grok-4",
       "'grok-4' is not in the model list for Grok (xAI). Pick one from this seat's model list, "
       "then send again."},
      {"grok", "Grok-4.3",
       "'Grok-4.3' is not in the model list for Grok (xAI). Pick one from this seat's model list, "
       "then send again."},
      {"mistral", std::nullopt,
       "No model is set for Mistral. Pick one from this seat's model list, then send again."},
      {"mistral", "",
       "No model is set for Mistral. Pick one from this seat's model list, then send again."},
      {"acme", "grok-4.3",
       "'grok-4.3' is not in the model list for acme. Pick one from this seat's model list, then "
       "send again."},
  };
  for (const auto& c : cases) {
    auto checked = check_provider_model(c.provider, c.model);
    EXPECT_EQ(checked ? *checked : checked.error().message(), c.outcome);
  }
  EXPECT_FALSE(provider_allows_model("acme", "grok-4.3"));
}

TEST(ProviderKeys, ReadsTheStoredKeyAndTellsAMissingOneFromABrokenStore) {
  qb::test::TempDir dir;
  qb::test::ScopedEnv ns(platform::kKeychainNamespaceVar.data(), "provider keys");
  {
    // The inner block ends this guard before the same variable is set again below.
    qb::test::ScopedEnv store(platform::kTestCredentialStoreVar.data(), (dir / "store.json").string());
    // Stored under the full entry name and read back by the bare id, which pins how the name is
    // built: "grok" plus "-byo-key".
    ASSERT_TRUE(platform::keychain_set_verified("grok-byo-key", "xai-secret-1"));
    EXPECT_EQ(read_provider_byo_key("grok"), std::string("xai-secret-1"));

    auto missing = read_provider_byo_key("mistral");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "no BYO API key stored for provider 'mistral' (add one in Connections)");
  }
  // A folder where the store file should be makes the read itself fail. That has to be told apart
  // from a key that was never added, or the user would be asked to add one that may exist.
  std::filesystem::create_directory(dir / "folder");
  qb::test::ScopedEnv store(platform::kTestCredentialStoreVar.data(), (dir / "folder").string());
  auto broken = read_provider_byo_key("grok");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with(
      "keychain read for provider 'grok' failed: Platform secure storage failure: "))
      << broken.error().message();
}

}  // namespace
}  // namespace qb::agents
