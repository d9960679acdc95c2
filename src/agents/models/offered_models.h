#pragma once
// What the model picker offers for one agent: the curated floor the studio
// ships, the ids the Codex CLI's own model cache adds, the cache rows refused
// and why, how far the agent's catalogue can be compared at all, the curated
// ids a fresh cache no longer lists, and a verdict on a pinned id. Reads the
// Codex cache and the Cursor CLI's configuration; writes nothing.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::agents {

struct OfferedModel {
  std::string id;
  std::string label;
  bool curated = false;
  std::optional<bool> supported_in_api{};
};
QB_JSON_RECORD(OfferedModel, field("id", &OfferedModel::id), field("label", &OfferedModel::label),
               field("curated", &OfferedModel::curated),
               field("supportedInApi", &OfferedModel::supported_in_api))

struct RejectedModel {
  std::string slug;
  std::string reason;
};
QB_JSON_RECORD(RejectedModel, field("slug", &RejectedModel::slug),
               field("reason", &RejectedModel::reason))

struct AgentCoverage {
  std::string mode;  // "compared", "not-applicable", "undeterminable"
  std::string reason;
};
QB_JSON_RECORD(AgentCoverage, field("mode", &AgentCoverage::mode),
               field("reason", &AgentCoverage::reason))

struct PinVerdictDto {
  std::string verdict;  // "fresh", "stale", "not-checkable"
  std::optional<std::string> reason{};
  std::string pinned_model;
};
QB_JSON_RECORD(PinVerdictDto, field("verdict", &PinVerdictDto::verdict),
               field("reason", &PinVerdictDto::reason),
               field("pinnedModel", &PinVerdictDto::pinned_model))

struct CursorDefaultNoteDto {
  std::string note;
  std::string message;
};
QB_JSON_RECORD(CursorDefaultNoteDto, field("note", &CursorDefaultNoteDto::note),
               field("message", &CursorDefaultNoteDto::message))

struct OfferedModelsPayload {
  std::string agent_id;
  std::vector<OfferedModel> curated;
  std::vector<OfferedModel> discovered;
  std::vector<RejectedModel> rejected;
  std::optional<std::string> source{};
  std::optional<std::string> etag{};
  std::optional<std::string> fetched_at{};
  AgentCoverage coverage;
  std::optional<std::string> note{};
  std::vector<std::string> stale_ids;
  std::optional<PinVerdictDto> pinned_verdict{};
  std::optional<CursorDefaultNoteDto> cursor_default_note{};
};
QB_JSON_RECORD(OfferedModelsPayload, field("agentId", &OfferedModelsPayload::agent_id),
               field("curated", &OfferedModelsPayload::curated),
               field("discovered", &OfferedModelsPayload::discovered),
               field("rejected", &OfferedModelsPayload::rejected),
               field("source", &OfferedModelsPayload::source),
               field("etag", &OfferedModelsPayload::etag),
               field("fetchedAt", &OfferedModelsPayload::fetched_at),
               field("coverage", &OfferedModelsPayload::coverage),
               field("note", &OfferedModelsPayload::note),
               field("staleIds", &OfferedModelsPayload::stale_ids),
               field("pinnedVerdict", &OfferedModelsPayload::pinned_verdict),
               field("cursorDefaultNote", &OfferedModelsPayload::cursor_default_note))

struct CodexCacheRow {
  std::string slug;
  std::string visibility;
  std::optional<std::string> display_name{};
  std::optional<bool> supported_in_api{};
};
struct CodexModelCache {
  std::string fetched_at;
  std::string etag;
  std::vector<CodexCacheRow> models;
};

// The reader's sentences: "codex model cache is not valid JSON: ...",
// "codex model cache has no string \"etag\"", ...
Result<CodexModelCache> parse_codex_model_cache(std::string_view text);

// Seconds since the epoch of an RFC 3339 stamp.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

struct OfferedModelsEnv {
  // The home folder; resolve_home_dir by default.
  std::function<Result<std::filesystem::path>()> home{};
  std::function<std::chrono::system_clock::time_point()> now{};
};

// The Codex cache's slugs when it parses and was fetched at most 30 days
// ago (a stamp in the future counts as fresh); otherwise why there is no
// list: 0 an unknown agent, 1 an agent whose models are not compared with a
// catalog, 2 no readable cache, 3 a stale one.
std::variant<std::vector<std::string>, int> codex_known_model_ids(std::string_view agent_id,
                                                                  const OfferedModelsEnv& env = {});

// The engine's local model catalogue as the board's checks name it: the same
// reading as codex_known_model_ids.
std::variant<std::vector<std::string>, int> cached_model_catalogue(
    std::string_view engine, const OfferedModelsEnv& env = {});

// The catalogue's code when it gave one; else 5 when it lists the model id
// exactly, 6 when it does not. (4, "not checked", is the caller's answer for
// Cursor.)
int model_catalogue_status(std::string_view model_id,
                           const std::variant<std::vector<std::string>, int>& catalogue);

Result<OfferedModelsPayload> offered_models_for(std::string_view agent_id,
                                                const std::optional<std::string>& pinned_model,
                                                const OfferedModelsEnv& env = {});

// The command.
rt::Task<Result<OfferedModelsPayload>> agent_offered_models(
    std::string agent_id, std::optional<std::string> pinned_model);

}  // namespace qb::agents
