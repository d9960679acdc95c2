#pragma once
// Model ids the user adds to a provider of the catalogue ("slugs"), for the
// OpenAI- and Anthropic-compatible endpoints whose model lists the studio
// cannot know in full. One small file per user, `user-models.json` (provider
// id to its slugs in the order they were added), at QUILLBARK_USER_MODELS_PATH
// or in the local data folder. Without the variable, the decoded file is
// cached for the process and re-read after each change this process makes.
//
//   std::vector<std::string> slugs = user_model_slugs_for("openrouter");

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/rt/task.h"

namespace qb::agents {

using UserModelsMap = std::map<std::string, std::vector<std::string>, std::less<>>;

inline constexpr std::size_t kMaxUserSlugBytes = 200;
// Beside an unreadable file, its old text is kept here before a change
// replaces it.
inline constexpr std::string_view kUnreadableUserModelsSuffix = ".unreadable";

// QUILLBARK_USER_MODELS_PATH when set and not empty (as given), else the
// local data folder's "user-models.json".
Result<std::filesystem::path> user_models_path();

// The whole map; an unreadable or malformed file reads as empty.
UserModelsMap load_user_models();
// The provider's slugs in file order; no check of the provider id.
std::vector<std::string> user_model_slugs_for(std::string_view provider_id);
// Drops the cached map so that the next load reads the file.
void clear_user_models_cache();

// "invalid provider_id: must be a catalog providerId" unless a profile carries it.
Result<void> check_catalog_provider_id(std::string_view provider_id);
// The slug trimmed, or "invalid slug: must not be empty", "... must be at most
// 200 characters" (bytes, trimmed), "... must not contain newlines".
Result<std::string> check_user_model_slug(std::string_view slug);

// The commands. Persist appends the trimmed slug once; remove drops every
// equal entry and the provider's member once empty. Both rewrite the file.
rt::Task<Result<void>> persist_user_model_slug(std::string provider_id, std::string slug);
rt::Task<Result<std::vector<std::string>>> list_user_model_slugs(std::string provider_id);
rt::Task<Result<void>> remove_user_model_slug(std::string provider_id, std::string slug);

}  // namespace qb::agents
