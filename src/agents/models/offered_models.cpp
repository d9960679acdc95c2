/*
 * Builds a model picker's contents for an agent: the curated ids, further ids from the Codex CLI's
 * cache and a verdict on a pinned model. The coverage table comes first: an agent without a row
 * fails, and only a "compared" one has the cache read. That cache serves two purposes under
 * different rules. Calling an id stale needs a fresh cache, while additions are taken from one of
 * whatever age, with read failures told in a note. Numbers 0 to 4 link the checks to their texts
 * in kPinReasons. File reads block, so the async entry hands the work to a blocking job.
 */
#include "agents/models/offered_models.h"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/agent_ids/agent_flags.h"
#include "platform/data_dirs.h"
#include "util/env/env.h"
#include "util/json/parse.h"
#include "util/text.h"

namespace qb::agents {

namespace {

namespace fs = std::filesystem;

// 30 * 24 * 3600 = 2,592,000 seconds; a cache of exactly that age still counts as fresh.
constexpr std::int64_t kFreshSeconds = 30LL * 24 * 3600;
// A larger cursor config is reported as unreadable without being loaded.
constexpr std::uintmax_t kMaxCursorConfigBytes = 1048576;

// The agent is the lookup key, the mode steers the code and the reason is text for the payload.
// The views point at string literals, so they stay valid for the whole run.
struct CoverageRow {
  std::string_view agent;
  std::string_view mode;
  std::string_view reason;
};

// "compared" is the one mode the code tests for. It turns on the stale check and the discovery,
// which both read the Codex cache path whatever the agent, so codex alone carries it. Keep the
// array size equal to the rows: a spare element would have an empty agent name and match an empty
// id.
constexpr std::array<CoverageRow, 10> kCoverage = {{
    {"codex", "compared",
     "The codex CLI maintains a local model cache carrying an upstream etag, and it is the only "
     "agent with a first-class machine-readable catalog surface."},
    {"claude", "not-applicable",
     "The curated claude entries are CLI aliases the binary resolves to the current model of each "
     "family. The init frame carries one resolved model id for one session and no model list, so "
     "there is no list to refresh from. Picking up the frame's capability inventories (tools, "
     "slash commands, skills) is a different deliverable and does not satisfy a catalog refresh."},
    {"gemini", "undeterminable",
     "A full sweep of the gemini home directory found no model-catalog surface of any kind, so its "
     "ids come from the shipped bundle rather than from a probe. It negotiates the real model "
     "in-protocol in the ACP session/new response, which this build does not compile in."},
    {"copilot", "undeterminable",
     "Copilot 1.0.82 exposes its model surface interactively only, and negotiates the real model "
     "in-protocol in the ACP session/new response, which this build does not compile in."},
    {"cursor", "undeterminable",
     "The single curated cursor id is an account default taken from a live capture rather than "
     "from a listing. The cursor CLI's own config records only its one currently-selected "
     "default, not a switchable catalog, so Quillbark can say whether a pinned id matches that "
     "current default and cannot say whether any id is still available."},
    {"droid", "not-applicable",
     "Droid proxies models and runs on its own account default with no model flag on the wire, "
     "so its curated catalog is empty by design and there is no Quillbark-side list for a refresh "
     "to update."},
    {"local", "not-applicable",
     "The local adapter is a stub that is not live and never surfaces a model picker, so there is "
     "no catalog to refresh and no CLI to report one."},
    {"anthropic-compat", "not-applicable",
     "Models for the generic Anthropic-wire id are provider-profile scoped and resolved at spawn "
     "time from the provider catalog, so there is no curated list for a CLI to refresh."},
    {"openai-compat", "not-applicable",
     "Models for the generic OpenAI-wire id are provider-profile scoped and resolved at spawn time "
     "from the provider catalog, so there is no curated list for a CLI to refresh."},
    {"muse", "not-applicable",
     "Muse Code proxies models and runs on the account default of the Meta subscription it signs "
     "into, with no model flag on the wire, so its curated catalog is empty by design and there "
     "is no Quillbark-side list for a refresh to update."},
}};

// Indexed by reason number, so the order is fixed: 0 unknown agent, 1 no catalogue, 2 unusable
// cache, 3 too old or undated, 4 cursor's single default. Inserting a text in the middle would
// shift the meaning of the numbers returned by codex_known_model_ids.
constexpr std::array<std::string_view, 5> kPinReasons = {
    "the agent id is not recognized, so there is nothing to check the pin against",
    "this agent has no machine-readable catalog surface, so absence of a catalog is not evidence "
    "that a pin has rotted",
    "the model cache could not be resolved, read or parsed, so a missing or broken cache is not "
    "evidence that a pin has rotted",
    "the model cache is older than the freshness bound, or its fetched-at could not be read, so "
    "it is not used to reject a pin that may have become valid since it was written",
    "a single reported default is not a catalog, so a mismatch with it is not evidence of "
    "availability",
};

// Exact match on the id, null when there is no row. The pointer is into the static table and needs
// no owner.
const CoverageRow* coverage_row(std::string_view agent_id) {
  for (const auto& row : kCoverage)
    if (row.agent == agent_id) return &row;
  return nullptr;
}

// An empty file gives an empty string, not an error: inserting nothing sets failbit on the output
// stream, while the test looks at the input's badbit.
Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorKind::Io, errno_text(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(ErrorKind::Io, errno_text(errno));
  return std::move(text).str();
}

// A caller can supply its own home lookup; without one the platform's answer is used.
Result<fs::path> home_of(const OfferedModelsEnv& env) {
  return env.home ? env.home() : platform::resolve_home_dir();
}

// The Codex CLI keeps its files in CODEX_HOME when that is set.
Result<fs::path> codex_model_cache_path(const OfferedModelsEnv& env) {
  // An empty CODEX_HOME counts as unset and falls through to the home directory.
  if (auto codex_home = env::get("CODEX_HOME"); codex_home && !codex_home->empty())
    return fs::path(*codex_home) / "models_cache.json";
  auto home = home_of(env);
  if (!home) return std::unexpected(home.error());
  return *home / ".codex" / "models_cache.json";
}

// Curated ids come without a display name, so the id doubles as the label, and whether the API
// supports them is left unknown.
std::vector<OfferedModel> offered_model_rows(std::string_view agent_id) {
  std::vector<OfferedModel> rows;
  for (auto id : curated_model_floor(agent_id))
    rows.push_back(OfferedModel{std::string(id), std::string(id), true, std::nullopt});
  return rows;
}

CursorDefaultNoteDto cursor_default_note(const std::string& pinned, const OfferedModelsEnv& env) {
  static constexpr std::string_view kUnreadable =
      "the cursor CLI's own configured default could not be read, so no comparison is available";
  // One answer for a missing, oversized, malformed or oddly shaped config, so trouble here never
  // fails the whole payload.
  const CursorDefaultNoteDto unreadable{"unreadable", std::string(kUnreadable)};
  auto home = home_of(env);
  if (!home) return unreadable;
  const fs::path path = *home / ".cursor" / "cli-config.json";
  std::error_code ec;
  // The size is taken before reading to keep a huge file out of memory; the error_code form
  // reports a missing file without throwing.
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxCursorConfigBytes) return unreadable;
  auto text = read_whole(path);
  if (!text) return unreadable;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return unreadable;
  const auto* model = parsed->get_object().if_contains("model");
  if (!model || !model->is_object()) return unreadable;
  const auto* id = model->get_object().if_contains("modelId");
  if (!id || !id->is_string()) return unreadable;
  if (id->get_string() == pinned)
    return {"matches-reported-default",
            "this pin matches what the cursor CLI currently reports as its default"};
  return {"differs-from-reported-default",
          "this pin differs from what the cursor CLI currently reports as its default, which does "
          "not mean the pin has stopped working"};
}

// Adds the cache's models to a payload that already has its curated part. Failure leaves a note
// and returns, so the picker still has the curated rows.
void discover(OfferedModelsPayload& out, const OfferedModelsEnv& env) {
  auto path = codex_model_cache_path(env);
  if (!path) {
    out.note =
        fmt::format("Could not resolve the codex home directory: {}", path.error().message());
    return;
  }
  auto text = read_whole(*path);
  if (!text) {
    out.note = fmt::format(
        "No model cache was readable at {}: {}. Run the codex CLI once and reopen this picker.",
        path->string(), text.error().message());
    return;
  }
  auto cache = parse_codex_model_cache(*text);
  if (!cache) {
    out.note = fmt::format("The model cache at {} could not be read: {}", path->string(),
                           cache.error().message());
    return;
  }
  // Set only once the cache has parsed, so a payload with a failure note carries no source, etag
  // or fetch time from here.
  out.source = path->string();
  out.etag = cache->etag;
  out.fetched_at = cache->fetched_at;
  const auto floor = curated_model_floor(out.agent_id);
  for (auto& row : cache->models) {
    // Each cache row ends up either rejected with one reason or discovered. The first failing test
    // gives the reason: a hidden row with a malformed id is reported as hidden.
    if (row.visibility != "list") {
      out.rejected.push_back(
          {row.slug, fmt::format("visibility is \"{}\", not \"list\": the CLI hides this id from "
                                 "its own picker",
                                 row.visibility)});
    } else if (!model_fits_agent(out.agent_id, row.slug)) {
      out.rejected.push_back(
          {row.slug, fmt::format("not a well-formed model id for agent \"{}\": it fails the "
                                 "shipped prefix and safe-charset shape gate, so it can never "
                                 "reach a --model argv element",
                                 out.agent_id)});
    } else if (std::ranges::find(floor, row.slug) != floor.end()) {
      out.rejected.push_back(
          {row.slug, "already in the curated floor for this agent, so it is not an addition"});
    } else {
      // A missing or empty display name falls back to the slug, so the label is not blank.
      std::string label =
          row.display_name && !row.display_name->empty() ? *row.display_name : row.slug;
      out.discovered.push_back({row.slug, std::move(label), false, row.supported_in_api});
    }
  }
}

// Reads exactly n decimal digits from position at, or gives -1 if the text is too short or holds
// another character: "05" at 5 in "2024-05" gives 5. Callers rely on a result of 0 or more to
// prove that the text reaches that far.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// The slugs of a fresh cache, or the reason number there is no list.
std::variant<std::vector<std::string>, int> codex_known_model_ids(std::string_view agent_id,
                                                                  const OfferedModelsEnv& env) {
  // The checks run from agent to cache to age, and the first to fail supplies the number.
  const auto* row = coverage_row(agent_id);
  if (!row) return 0;
  if (row->mode != "compared") return 1;
  auto path = codex_model_cache_path(env);
  if (!path) return 2;
  auto text = read_whole(*path);
  if (!text) return 2;
  auto cache = parse_codex_model_cache(*text);
  if (!cache) return 2;
  auto fetched = parse_rfc3339_seconds(cache->fetched_at);
  if (!fetched) return 3;
  const auto now = env.now ? env.now() : std::chrono::system_clock::now();
  const auto now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (now_s - *fetched > kFreshSeconds) return 3;
  std::vector<std::string> slugs;
  // Hidden rows count as well, so a pin on a model the CLI keeps out of its picker is not called
  // stale.
  for (const auto& m : cache->models) slugs.push_back(m.slug);
  return slugs;
}

std::variant<std::vector<std::string>, int> cached_model_catalogue(std::string_view engine,
                                                                   const OfferedModelsEnv& env) {
  return codex_known_model_ids(engine, env);
}

int model_catalogue_status(std::string_view model_id,
                           const std::variant<std::vector<std::string>, int>& catalogue) {
  // Numbers 0 to 3 pass through as the reason there is no list. With a list, 5 means the id is in
  // it and 6 that it is not; 4 is left to the cursor verdict.
  if (const int* code = std::get_if<int>(&catalogue)) return *code;
  const auto& ids = std::get<std::vector<std::string>>(catalogue);
  return std::find(ids.begin(), ids.end(), model_id) != ids.end() ? 5 : 6;
}

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // The digit tests must come before the separators: a second of 0 or more proves at least 19
  // characters, which makes s[4] to s[16] valid to read. Second 60 is let through for leap
  // seconds, and timegm carries it into the next minute.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    // The fraction is checked and then dropped, since the result is in whole seconds. A dot with
    // no digit after it is refused.
    std::size_t end = at + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end == at + 1) return std::nullopt;
    at = end;
  }
  int offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    const int oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
    // Two good minute digits prove the text reaches past the colon, so s[at + 3] is read only
    // after those tests.
    if (oh < 0 || om < 0 || oh > 23 || om > 59 || s[at + 3] != ':') return std::nullopt;
    // Subtracted at the end to reach UTC: "+02:00" gives 7200, so 12:00:00+02:00 becomes
    // 10:00:00Z.
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Trailing text after the zone makes the whole time invalid.
  if (at != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm takes the fields as UTC, where mktime would apply the machine's own zone.
  return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

// Strict about what the checks depend on and lenient about the extras: a bad required member fails
// the whole cache, while an optional one of the wrong type is left unset.
Result<CodexModelCache> parse_codex_model_cache(std::string_view text) {
  auto bad = [](std::string m) { return fail(ErrorKind::InvalidInput, std::move(m)); };
  auto parsed = json::parse(text);
  if (!parsed)
    return bad(fmt::format("codex model cache is not valid JSON: {}", parsed.error().message()));
  if (!parsed->is_object()) return bad("codex model cache is not valid JSON: not an object");
  const auto& obj = parsed->get_object();
  CodexModelCache cache;
  // client_version has to be a string but is not kept, hence the null slot. Its pair type is
  // spelled out because a bare nullptr would deduce another type and the list would not compile.
  for (auto [member, slot] :
       {std::pair{"fetched_at", &cache.fetched_at}, std::pair{"etag", &cache.etag},
        std::pair<const char*, std::string*>{"client_version", nullptr}}) {
    const auto* v = obj.if_contains(member);
    if (!v || !v->is_string())
      return bad(fmt::format("codex model cache has no string \"{}\"", member));
    if (slot) *slot = std::string(v->get_string());
  }
  const auto* models = obj.if_contains("models");
  if (!models || !models->is_array()) return bad("codex model cache has no \"models\" array");
  std::size_t index = 0;
  for (const auto& row : models->get_array()) {
    const auto* fields = row.is_object() ? &row.get_object() : nullptr;
    const auto* slug = fields ? fields->if_contains("slug") : nullptr;
    // One bad row rejects the cache, because a partial list could make good ids look stale. The
    // index in the message counts from 0. Past this test fields is known not to be null.
    if (!slug || !slug->is_string() || slug->get_string().empty())
      return bad(fmt::format("codex model cache row {} has no non-empty string \"slug\"", index));
    const auto* visibility = fields->if_contains("visibility");
    if (!visibility || !visibility->is_string())
      return bad(fmt::format("codex model cache row {} (\"{}\") has no string \"visibility\"",
                             index, std::string_view(slug->get_string())));
    CodexCacheRow out{std::string(slug->get_string()), std::string(visibility->get_string())};
    if (const auto* name = fields->if_contains("display_name"); name && name->is_string())
      out.display_name = std::string(name->get_string());
    if (const auto* api = fields->if_contains("supported_in_api"); api && api->is_bool())
      out.supported_in_api = api->get_bool();
    cache.models.push_back(std::move(out));
    ++index;
  }
  // Without this, an empty but fresh cache would mark the entire curated list as stale.
  if (cache.models.empty())
    return bad(
        "codex model cache extracted ZERO models. An empty extraction is a broken reader, not an "
        "empty catalog: the CLI does not ship a catalog with no models in it, so this is a parse "
        "failure and is reported as one rather than as agreement.");
  return cache;
}

// An agent without a coverage row is the one error returned; trouble with the cache or the cursor
// config is told inside the payload.
Result<OfferedModelsPayload> offered_models_for(std::string_view agent_id,
                                                const std::optional<std::string>& pinned_model,
                                                const OfferedModelsEnv& env) {
  const auto* coverage = coverage_row(agent_id);
  if (!coverage)
    return fail(ErrorKind::InvalidInput, fmt::format("unknown agent id: {}", agent_id));
  OfferedModelsPayload out;
  out.agent_id = std::string(agent_id);
  out.curated = offered_model_rows(agent_id);
  out.coverage = {std::string(coverage->mode), std::string(coverage->reason)};
  const auto known = codex_known_model_ids(agent_id, env);
  const auto* list = std::get_if<std::vector<std::string>>(&known);
  if (list) {
    // Runs only with a usable list, so a missing or old cache leaves stale_ids empty.
    for (auto id : curated_model_floor(agent_id))
      if (std::ranges::find(*list, id) == list->end()) out.stale_ids.emplace_back(id);
  }
  if (pinned_model) {
    auto not_checkable = [&](int reason) {
      return PinVerdictDto{"not-checkable",
                           std::string(kPinReasons[static_cast<std::size_t>(reason)]),
                           *pinned_model};
    };
    // Has to come before the general branches: cursor's coverage would otherwise give reason 1 and
    // no note about its default.
    if (agent_id == "cursor") {
      out.pinned_verdict = not_checkable(4);
      out.cursor_default_note = cursor_default_note(*pinned_model, env);
    } else if (list) {
      const bool listed = std::ranges::find(*list, *pinned_model) != list->end();
      out.pinned_verdict = PinVerdictDto{listed ? "fresh" : "stale", std::nullopt, *pinned_model};
    } else {
      // With no list the variant holds the reason number, so this get cannot throw.
      out.pinned_verdict = not_checkable(std::get<int>(known));
    }
  }
  // Reads the cache again and does not look at its age, so an old one can still offer additions
  // while the pin is "not-checkable".
  if (coverage->mode == "compared") discover(out, env);
  return out;
}

rt::Task<Result<OfferedModelsPayload>> agent_offered_models(
    std::string agent_id, std::optional<std::string> pinned_model) {
  // The strings are captured by copy, so the job has its own and does not depend on the
  // coroutine's parameters.
  auto job = [agent_id, pinned_model] { return offered_models_for(agent_id, pinned_model); };
  co_return co_await rt::run_blocking(std::move(job));
}

}  // namespace qb::agents
