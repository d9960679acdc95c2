/*
 * Turns a JSON document compiled into the program into a list of provider profiles and answers
 * questions from it. The list is built on first use and never changed afterwards, so lookups share
 * it without a lock and hand out pointers into it. The model check and its messages rest on the
 * same lookup by id. Keys are apart from the catalogue: they are read from the credential store on
 * each call, under an entry name built from the provider id.
 */
#include "agents/provider_profiles.h"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdlib>

#include "platform/credentials/credential_store.h"
#include "util/json/parse.h"

namespace qb::agents {

namespace {

// Each entry needs every key shown here, because parse_catalogue reads them all without a default.
// The order of entries is the order callers see. The models arrays are the complete lists that
// provider_allows_model accepts, so a model missing here is refused for that provider.
constexpr std::string_view kDocument = R"json([
  {"providerId":"openrouter","displayName":"OpenRouter","wireFamily":"openai","baseUrl":"https://openrouter.ai/api/v1","envKeyName":"OPENROUTER_API_KEY","models":["anthropic/claude-sonnet-4.5","openai/gpt-5.1","google/gemini-2.5-pro","deepseek/deepseek-chat-v3.1","qwen/qwen3-coder","x-ai/grok-4.3"],"caps":{"toolUse":true}},
  {"providerId":"deepseek","displayName":"DeepSeek","wireFamily":"anthropic","baseUrl":"https://api.deepseek.com/anthropic","envKeyName":"ANTHROPIC_AUTH_TOKEN","models":["deepseek-v4-pro","deepseek-v4-flash"],"caps":{"toolUse":true}},
  {"providerId":"glm","displayName":"GLM (Z.ai)","wireFamily":"anthropic","baseUrl":"https://api.z.ai/api/anthropic","envKeyName":"ANTHROPIC_AUTH_TOKEN","models":["glm-4.7","glm-5.2"],"caps":{"toolUse":true}},
  {"providerId":"kimi","displayName":"Kimi (Moonshot)","wireFamily":"anthropic","baseUrl":"https://api.moonshot.ai/anthropic","envKeyName":"ANTHROPIC_AUTH_TOKEN","models":["kimi-k2.5"],"caps":{"toolUse":true}},
  {"providerId":"minimax","displayName":"MiniMax","wireFamily":"anthropic","baseUrl":"https://api.minimax.io/anthropic","envKeyName":"ANTHROPIC_API_KEY","models":["MiniMax-M2"],"caps":{"toolUse":true}},
  {"providerId":"qwen","displayName":"Qwen","wireFamily":"anthropic","baseUrl":"https://dashscope-intl.aliyuncs.com/apps/anthropic","envKeyName":"ANTHROPIC_API_KEY","models":["qwen3-coder-plus","qwen3-coder-flash"],"caps":{"toolUse":true}},
  {"providerId":"grok","displayName":"Grok (xAI)","wireFamily":"openai","baseUrl":"https://api.x.ai/v1","envKeyName":"XAI_API_KEY","models":["grok-4.3"],"caps":{"toolUse":true}},
  {"providerId":"mistral","displayName":"Mistral","wireFamily":"openai","baseUrl":"https://api.mistral.ai/v1","envKeyName":"MISTRAL_API_KEY","models":["codestral-2508","devstral-2512","mistral-medium-2508"],"caps":{"toolUse":true}},
  {"providerId":"musespark","displayName":"Muse Spark (Meta)","wireFamily":"openai","baseUrl":"https://api.llama.com/v1","envKeyName":"MODEL_API_KEY","models":["muse-spark-1.3","muse-spark-1.2","muse-spark-1.1","muse-spark-1.3-contributor","muse-spark-1.2-contributor"],"caps":{"toolUse":true}}
])json";

// For required text only: at() throws when the key is missing, so no empty string stands in for
// it.
std::string text_of(const boost::json::object& o, std::string_view key) {
  return std::string(o.at(key).as_string());
}

// The document ships with the program and is checked by its tests, so a
// failure here is a build fault, not an input error.
std::vector<ProviderProfile> parse_catalogue() {
  auto parsed = json::parse(kDocument);
  if (!parsed) std::abort();
  std::vector<ProviderProfile> out;
  for (const auto& item : parsed->as_array()) {
    const auto& o = item.as_object();
    // Designated initializers must follow the order in which ProviderProfile declares its fields.
    // The models start empty because they need the loop below.
    ProviderProfile p{.provider_id = text_of(o, "providerId"),
                      .display_name = text_of(o, "displayName"),
                      .wire_family = text_of(o, "wireFamily"),
                      .base_url = text_of(o, "baseUrl"),
                      .env_key_name = text_of(o, "envKeyName"),
                      .models = {},
                      .caps = {.tool_use = o.at("caps").as_object().at("toolUse").as_bool()}};
    for (const auto& m : o.at("models").as_array()) p.models.emplace_back(m.as_string());
    out.push_back(std::move(p));
  }
  return out;
}

// For messages only. An id outside the catalogue is shown as it is, so the error still names what
// was asked for.
std::string label_of(std::string_view provider_id) {
  const ProviderProfile* p = find_provider_profile(provider_id);
  return p ? p->display_name : std::string(provider_id);
}

}  // namespace

// A view of static storage, valid for the life of the process.
std::string_view provider_profiles_document() {
  return kDocument;
}

const std::vector<ProviderProfile>& provider_profiles() {
  // A function-local static: the first callers wait for one parse.
  static const std::vector<ProviderProfile> kCatalogue = parse_catalogue();
  // Returning a reference matters: find_provider_profile gives out addresses of elements in this
  // one vector, which stay valid because nothing adds to it or removes from it.
  return kCatalogue;
}

// A plain scan in document order, so the first entry would win if an id appeared twice. The caller
// must not free the result.
const ProviderProfile* find_provider_profile(std::string_view provider_id) {
  for (const auto& p : provider_profiles())
    if (p.provider_id == provider_id) return &p;
  return nullptr;
}

// Returns copies that the caller may change without touching the catalogue.
std::vector<std::string> catalog_provider_ids() {
  std::vector<std::string> ids;
  for (const auto& p : provider_profiles()) ids.push_back(p.provider_id);
  return ids;
}

bool provider_allows_model(std::string_view provider_id, std::string_view model) {
  const ProviderProfile* p = find_provider_profile(provider_id);
  // An unknown provider allows no model. For "grok", "grok-4.3" passes while "Grok-4.3" and "grok"
  // do not.
  return p && std::find(p->models.begin(), p->models.end(), model) != p->models.end();
}

Result<std::string> check_provider_model(std::string_view provider_id,
                                         const std::optional<std::string>& model) {
  // A missing model and an empty one mean the same here, and are told apart from an unlisted one
  // so that the user learns whether to choose or to change.
  if (!model || model->empty()) {
    return std::unexpected(
        Error(ErrorKind::InvalidInput,
              fmt::format(
                  "No model is set for {}. Pick one from this seat's model list, then send again.",
                  label_of(provider_id))));
  }
  // An unknown provider also ends here, since it has no list; the message then shows its id in
  // place of a display name.
  if (!provider_allows_model(provider_id, *model)) {
    return std::unexpected(Error(ErrorKind::InvalidInput,
                                 fmt::format("'{}' is not in the model list for {}. Pick one from "
                                             "this seat's model list, then send again.",
                                             *model, label_of(provider_id))));
  }
  return *model;
}

// The one place the entry name is formed: "grok" gives "grok-byo-key". Changing the format would
// leave keys stored under the old name unfound.
std::string provider_key_entry(std::string_view provider_id) {
  return fmt::format("{}-byo-key", provider_id);
}

// The provider id is not checked against the catalogue; an unknown one is just looked up under its
// own entry name.
Result<std::string> read_provider_byo_key(std::string_view provider_id) {
  auto key = platform::keychain_get(provider_key_entry(provider_id));
  if (!key) {
    // Keeps the store's error kind, so callers can still tell the failures apart, and adds the
    // provider to the message.
    return std::unexpected(
        Error(key.error().kind(), fmt::format("keychain read for provider '{}' failed: {}",
                                              provider_id, key.error().message())));
  }
  // The read itself worked but the entry is absent. This is a separate case from a failed read,
  // because here the user can help by adding a key.
  if (!*key) {
    return std::unexpected(
        Error(ErrorKind::NotFound,
              fmt::format("no BYO API key stored for provider '{}' (add one in Connections)",
                          provider_id)));
  }
  // The first star opens the Result, the second the optional; both were checked above. The key is
  // moved out, not copied.
  return std::move(**key);
}

}  // namespace qb::agents
