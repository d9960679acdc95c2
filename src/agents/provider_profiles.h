#pragma once
// The model providers a seat can use in place of a vendor's agent program:
// a catalogue compiled into the program (read-only, parsed once on first use),
// the checks made against it, and the provider keys kept in the credential
// store as "<providerId>-byo-key".
//
//   const ProviderProfile* grok = find_provider_profile("grok");
//   ASSIGN_OR_RETURN(std::string model, check_provider_model("grok", seat_model));
//   ASSIGN_OR_RETURN(std::string key, read_provider_byo_key("grok"));   // never log it

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qb::agents {

struct ProviderCaps {
  bool tool_use = false;
};

struct ProviderProfile {
  std::string provider_id;
  std::string display_name;
  std::string wire_family;  // "openai" or "anthropic"
  std::string base_url;
  std::string env_key_name;
  std::vector<std::string> models;
  ProviderCaps caps;
};

// The catalogue in document order; the same list for the life of the process.
const std::vector<ProviderProfile>& provider_profiles();
// The document itself, as compiled in.
std::string_view provider_profiles_document();

// Exact, case-sensitive match on providerId; null when there is none.
const ProviderProfile* find_provider_profile(std::string_view provider_id);
std::vector<std::string> catalog_provider_ids();

// True when the model is one of the provider's models, exactly.
bool provider_allows_model(std::string_view provider_id, std::string_view model);

// The model, or "No model is set for <label>. ..." / "'<model>' is not in the
// model list for <label>. ..." (label: the display name, else the id).
Result<std::string> check_provider_model(std::string_view provider_id,
                                         const std::optional<std::string>& model);

// The stored key of the provider. Errors: "no BYO API key stored for provider
// '<id>' (add one in Connections)" and "keychain read for provider '<id>'
// failed: <store detail>".
Result<std::string> read_provider_byo_key(std::string_view provider_id);

// "<providerId>-byo-key"
std::string provider_key_entry(std::string_view provider_id);

}  // namespace qb::agents
