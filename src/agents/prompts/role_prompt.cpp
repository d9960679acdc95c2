/*
 * Builds the system prompt of an agent session and delivers it in the form its engine takes.
 * prepare_role_charter drives the whole run: it looks up the project's override text, then
 * compose_role_system_prompt reads database rows, credentials and plug-in overlays into
 * CharterFacts. compose_charter_text turns inputs and facts into one string without any reads, and
 * prepare_system_prompt hands that string over, writing a session file where the engine needs one.
 * Delivery runs twice when overlays exist, first for the overlay text alone and then for the full
 * prompt, so that order matters. Most failed reads only drop their own part of the prompt.
 */
#include "agents/prompts/role_prompt.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "agents/prompts/role_texts.h"
#include "agents/session_launch.h"
#include "agents/session_settings.h"
#include "board/milestone_reads.h"
#include "core/role_id/seat_key.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "platform/credentials/credential_store.h"
#include "platform/data_dirs.h"
#include "util/json/parse.h"
#include "util/text.h"

namespace qb::agents::prompts {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark::agents::charter";

bool blank(std::string_view text) {
  // Empty text counts as blank, because all_of holds on an empty range. The unsigned char
  // parameter matters: std::isspace is undefined for the negative values a plain char can give on
  // non-ASCII bytes.
  return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

// Length of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // The top bits of the lead byte give the length: 0xC3 >> 5 is 0x6, so "é" (0xC3 0xA9) takes two
  // bytes.
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  // A stray continuation byte or an invalid lead counts as one byte, so a caller that steps by
  // this length always moves forward.
  return 1;
}

// The first 60 characters and "..." when the title has more.
std::string shortened_title(std::string_view title) {
  std::size_t at = 0;
  std::size_t chars = 0;
  // Counts characters, not bytes, so a cut falls between sequences. A sequence cut short at the
  // end of the title can push `at` past the size, which is why the check below uses >= before
  // substr is reached.
  while (at < title.size() && chars < kMilestoneTitleChars) {
    at += sequence_length(static_cast<unsigned char>(title[at]));
    ++chars;
  }
  if (at >= title.size()) return std::string(title);
  // A 61-letter ASCII title stops with `at` at 60 and gives 60 letters plus "..."; one of exactly
  // 60 letters is returned whole above.
  return std::string(title.substr(0, at)) + "...";
}

// The longest prefix of at most `max` bytes that does not split a character.
std::string_view prefix_on_boundary(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut lies
  // inside a character, so it moves back. With "aé" (three bytes) and max 2, text[2] is 0xA9, so
  // end drops to 1 and "a" remains.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_designer(const RoleId& role) {
  // The match is exact and case-sensitive, and a built-in role never passes whatever its text.
  return role.is_custom() && role.text() == "designer";
}

Result<void> write_whole(const fs::path& file, std::string_view text) {
  // Binary mode keeps line endings as given, and trunc drops what an earlier write left in the
  // same file.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing before the last check flushes the buffer, so an error that shows up only then still
  // fails the call.
  if (out) out.close();
  if (!out)
    return fail(ErrorKind::Io, fmt::format("write {}: {}", file.string(), errno_text(errno)));
  return {};
}

Result<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(ErrorKind::Io, fmt::format("read {}: {}", file.string(), errno_text(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The overlay text of one manifest, or none; an error when it does not parse.
Result<std::optional<std::string>> manifest_overlay(std::string_view manifest_json) {
  // A manifest that repeats a key is an error here, not a case of one value winning.
  auto parsed = json::parse(manifest_json, {.reject_duplicates = true});
  if (!parsed) return std::unexpected(parsed.error());
  const auto& root = *parsed;
  const json::Value* member = nullptr;
  if (root.is_object()) {
    auto it = root.as_object().find("system_prompt_overlay");
    if (it != root.as_object().end()) member = &it->value();
  } else if (root.is_array()) {
    // An array manifest is read by position: its first element stands for the overlay, and an
    // empty array means none.
    if (!root.as_array().empty()) member = &root.as_array().front();
  } else {
    return fail(ErrorKind::InvalidInput, "invalid type: expected struct PluginManifest");
  }
  // A missing member and an explicit null both mean "no overlay", which is not an error; any other
  // non-string value is.
  if (!member || member->is_null()) return std::optional<std::string>();
  if (!member->is_string())
    return fail(ErrorKind::InvalidInput,
                "invalid type for system_prompt_overlay: expected a string");
  return std::optional<std::string>(std::string(member->as_string()));
}

struct OverlayRow {
  std::string plugin_id;
  std::string manifest_json;
};

// Every fact one connection reads for a composition.
struct FactRows {
  std::optional<std::string> deploy_mode;
  std::optional<std::string> auth_mode;
  std::optional<std::string> project_kind;
  std::optional<std::string> kind;
  std::optional<std::vector<Milestone>> milestones;
  std::vector<MilestoneDependency> dependencies;
  // Keeps its own Result, unlike the optional facts, so a failed overlay query can be reported
  // while the other rows stay usable.
  Result<std::vector<OverlayRow>> overlays = std::vector<OverlayRow>{};
};

// One optional text column of the project row; a failure or NULL is none.
std::optional<std::string> project_text(db::Connection& c, std::string_view column,
                                        const std::string& project_id) {
  // A column name cannot be a bound parameter, so it is formatted into the SQL. Pass only fixed
  // names, as read_fact_rows does; the project id is bound.
  auto statement = c.prepare(fmt::format("SELECT {} FROM projects WHERE id = ?1", column));
  if (!statement || !statement->bind(1, project_id)) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row || statement->column_is_null(0)) return std::nullopt;
  return statement->column_text(0);
}

Result<std::vector<OverlayRow>> load_overlay_rows(db::Connection& c, const std::string& agent_id,
                                                  const std::string& role_text) {
  // The query runs in a lambda called on the spot, so an early return from any prepare, bind or
  // step lands in `rows` and gets the same message prefix below.
  auto rows = [&]() -> Result<std::vector<OverlayRow>> {
    // A NULL or empty agent_id applies to every agent and a NULL role_id to every role. The order
    // by installed_at carries through to the joined overlay text, so older installs come first.
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT plugin_id, manifest_json FROM plugin_installs "
                               "WHERE kind = 'system_prompt_overlay' "
                               "AND (agent_id = ? OR agent_id IS NULL OR agent_id = '') "
                               "AND (role_id = ? OR role_id IS NULL) ORDER BY installed_at ASC"));
    TRY(s.bind(1, agent_id));
    TRY(s.bind(2, role_text));
    std::vector<OverlayRow> out;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      out.push_back({s.column_text(0), s.column_text(1)});
    }
    return out;
  }();
  if (!rows)
    return fail(rows.error().kind(), "SELECT plugin_installs (system_prompt_overlay): " +
                                         std::string(rows.error().message()));
  return rows;
}

FactRows read_fact_rows(db::Connection& c, const CharterInputs& inputs, const RoleFlags& flags) {
  FactRows rows;
  if (inputs.project_id) {
    const std::string& id = *inputs.project_id;
    if (flags.planner) {
      rows.deploy_mode = project_text(c, "deploy_mode", id);
      // auth_mode matters only for a project that is not "web", the same test compose_charter_text
      // makes. An absent deploy_mode also compares unequal to "web", so auth_mode is read then
      // too.
      if (rows.deploy_mode != "web") rows.auth_mode = project_text(c, "auth_mode", id);
    }
    rows.project_kind = project_text(c, "project_kind", id);
    rows.kind = project_text(c, "kind", id);
    if (flags.planner) {
      // Dependencies are read only once the milestones have loaded. If the dependency read fails,
      // the list stays empty and the milestones are kept.
      if (auto milestones = course::load_milestones(c, id)) {
        rows.milestones = std::move(*milestones);
        if (auto deps = course::load_milestone_dependencies(c, id))
          rows.dependencies = std::move(*deps);
      }
    }
  }
  // The JSON text form of the role without its quotes: the stored role_id column.
  rows.overlays = load_overlay_rows(c, inputs.agent_id, to_string(inputs.role));
  return rows;
}

bool credential_present(std::string_view entry) {
  auto got = platform::keychain_get(entry);
  // A failed lookup counts the same as a missing entry, so the prompt does not mention that
  // credential's service.
  return got && got->has_value();
}

}  // namespace

Charter launch_charter(const CharterInjection& injection) {
  if (const auto* text = std::get_if<Inline>(&injection)) return CharterText{text->text};
  // A Codex charter goes to the launch as text; its file path is not passed on here. Only Gemini
  // launches by path, and NoCharter becomes monostate.
  if (const auto* codex = std::get_if<CodexFile>(&injection)) return CharterText{codex->text};
  if (const auto* file = std::get_if<GeminiFile>(&injection)) return CharterFile{file->path};
  return std::monostate{};
}

// Flags not named in a branch keep their false default. At most one of the four flags that
// compose_charter_text passes to `evaluation` is set for a role.
RoleFlags role_capability_flags(const RoleId& role) {
  switch (role.kind()) {
    case RoleId::Kind::Lead:
      return {.planner = true, .plan_self_evaluation = true};
    case RoleId::Kind::Reviewer:
      return {.review_verdict = true, .goal_self_evaluation = true};
    case RoleId::Kind::Researcher:
      return {.researcher = true};
    case RoleId::Kind::Tester:
      return {.test_verdict = true, .phase_verification = true};
    case RoleId::Kind::Coder:
      return {};
    case RoleId::Kind::Custom:
      break;
  }
  // Reached by custom roles; apart from the designer they get no flag at all.
  return {.presentational = is_designer(role)};
}

std::string role_debug_form(const RoleId& role) {
  switch (role.kind()) {
    case RoleId::Kind::Lead:
      return "Lead";
    case RoleId::Kind::Coder:
      return "Coder";
    case RoleId::Kind::Reviewer:
      return "Reviewer";
    case RoleId::Kind::Researcher:
      return "Researcher";
    case RoleId::Kind::Tester:
      return "Tester";
    case RoleId::Kind::Custom:
      break;
  }
  // The {:?} format quotes and escapes the text, so odd characters in a custom role's name stay
  // visible in a log line.
  return fmt::format("Custom({:?})", role.text());
}

std::string milestone_table(const std::vector<Milestone>& milestones,
                            const std::vector<MilestoneDependency>& dependencies) {
  if (milestones.empty()) return {};
  std::string table(kMilestoneTableHeading);
  std::map<std::string_view, const Milestone*> by_id;
  for (const auto& m : milestones) by_id.emplace(m.id, &m);
  for (std::size_t i = 0; i < milestones.size(); ++i) {
    if (i == kMilestoneTableRows) {
      // With 15 milestones, 12 rows are listed and this line reports 3 more.
      table += fmt::format("\n- ... and {} more milestone(s) not shown (list truncated).",
                           milestones.size() - kMilestoneTableRows);
      break;
    }
    const Milestone& m = milestones[i];
    std::vector<std::string_view> blockers;
    // Board order, not the order the links were made in.
    for (const auto& other : milestones) {
      // A settled milestone no longer blocks anything, so it is left out even when a dependency on
      // it is recorded.
      if (course::milestone_settled(other.status)) continue;
      const bool depends = std::ranges::any_of(dependencies, [&](const MilestoneDependency& d) {
        return d.milestone_id == m.id && d.depends_on_id == other.id;
      });
      if (depends) blockers.push_back(other.title);
    }
    std::string blocked;
    if (!blockers.empty()) blocked = fmt::format(" (blocked by: {})", fmt::join(blockers, ", "));
    table += fmt::format("\n- {} [{}] status={}{}", shortened_title(m.title), m.stable_key,
                         m.status, blocked);
  }
  // Works on the full list, not just the rows shown, so the recommended milestone may be one that
  // the row limit left out.
  const Milestone* next = course::next_startable_milestone(milestones, dependencies);
  if (next) {
    table += fmt::format("\nNext startable (dependency-aware recommendation): {} [{}].",
                         shortened_title(next->title), next->stable_key);
  } else {
    table += "\nNext startable: none (no pending milestone is currently unblocked).";
  }
  if (table.size() > kMilestoneTableMaxBytes) {
    // The cap covers heading, rows and the closing recommendation together, so a long table can
    // lose its end. The truncation note is added after the cut and comes on top of the limit.
    table = std::string(prefix_on_boundary(table, kMilestoneTableMaxBytes));
    table += "\n(brief truncated)";
  }
  return table;
}

std::string compose_charter_text(const CharterInputs& inputs, const CharterFacts& facts) {
  const RoleId& role = inputs.role;
  const RoleFlags flags = role_capability_flags(role);
  const bool builtin = !role.is_custom();
  std::string prompt;
  // Puts the separator in front of the block, so `prompt` must already hold its base text before
  // the first call.
  auto append = [&prompt](std::string_view block) {
    prompt += kBlockSeparator;
    prompt += block;
  };

  // An override replaces the whole base text, including the Gemini preamble and warnings. The
  // blocks below are still added after it. A blank override counts as none.
  if (inputs.charter_override && !blank(*inputs.charter_override)) {
    prompt = *inputs.charter_override;
  } else if (inputs.agent_id == "gemini") {
    prompt = std::string(kGeminiPreamble) + "\n\n" + std::string(builtin_role_charter(role));
    if (role.kind() == RoleId::Kind::Lead) {
      prompt += kGeminiLeadWarning;
    } else if (role.kind() == RoleId::Kind::Coder || role.kind() == RoleId::Kind::Tester) {
      prompt += kGeminiWriterWarning;
    }
  } else {
    prompt = std::string(builtin_role_charter(role));
  }

  if (role.kind() == RoleId::Kind::Lead) append(kPlanFormatBlock);

  if (builtin) {
    // The capability lines are gathered first and appended as one block, parted by blank lines
    // rather than by the separator. Custom roles get none of it.
    std::string capability(kCapabilitiesText);
    auto add = [&capability](std::string_view text) {
      capability += "\n\n";
      capability += text;
    };
    if (facts.vercel_token) add(kVercelLine);
    if (facts.supabase_token) add(kSupabaseLine);
    if (inputs.tool_server_attached) add(kMemoryBlock);
    if (inputs.tool_server_attached &&
        (role.kind() == RoleId::Kind::Reviewer || role.kind() == RoleId::Kind::Researcher))
      add(kOwnOutputBlock);
    append(capability);
  }

  auto evaluation = [&](bool flag, std::string_view block) {
    if (!flag) return;
    append(block);
    // The escalation text follows its evaluation block directly, and only when the request hop is
    // on.
    if (inputs.request_hop_enabled) append(kQualityEscalationBlock);
  };
  evaluation(flags.plan_self_evaluation, kPlanSelfEvaluationBlock);
  evaluation(flags.goal_self_evaluation, kGoalSelfEvaluationBlock);
  evaluation(flags.phase_verification, kPhaseVerificationBlock);
  evaluation(flags.presentational, kPresentationalScopeBlock);

  // An absent deploy_mode differs from "web", so an unset or unreadable value gives the local
  // text. Likewise, anything but "single_user" in auth_mode, absence included, selects the general
  // local text.
  if (flags.planner && facts.deploy_mode != "web")
    append(facts.auth_mode == "single_user" ? kLocalSingleUserDeployText : kLocalDeployText);

  if (inputs.project_id && facts.project_kind == "unreal") append(kUnrealProjectBlock);
  if (inputs.project_id && facts.kind == "game") append(kSoundCraftBrief);

  if (flags.planner) {
    append(kClarifyBeforePlanningBlock);
    // Milestones that failed to load and an empty board both leave the table out, while the
    // planning blocks around it stay.
    if (inputs.project_id && facts.milestones) {
      std::string table = milestone_table(*facts.milestones, facts.dependencies);
      if (!blank(table)) append(table);
    }
    append(kMilestoneArchitectBlock);
  }

  append(kDecisionRecordBlock);
  if (inputs.tool_server_attached) append(kDecisionRecordByReferenceBlock);
  append(kStackRecordBlock);
  append(kRecommendedOptionBlock);
  append(kWorktreeDisciplineBlock);
  append(kWhoDecidedBlock);

  // The request and consulting blocks go to built-in roles and the designer; other custom roles go
  // without, even when the matching input is on.
  const bool seated = builtin || is_designer(role);
  if (inputs.request_hop_enabled && seated) append(kRequestFollowUpBlock);
  if (inputs.tool_server_attached && seated) append(kConsultingBlock);

  if (flags.review_verdict) append(kVerdictLineBlock);
  if (flags.test_verdict) append(kTestVerdictLineBlock);
  if (flags.presentational) append(kUiVerdictLineBlock);

  // Plug-in text goes last, after every built-in block and after the verdict-line blocks.
  if (!facts.overlay.empty()) append(facts.overlay);
  return prompt;
}

Result<CharterInjection> prepare_system_prompt(std::string_view agent_id, std::string text,
                                               std::string_view session_id,
                                               const CharterOptions& options) {
  if (agent_id == "claude") return Inline{std::move(text)};
  // Claude and unknown engines return before any folder is resolved, so a folder error can only
  // arise for codex and gemini.
  if (agent_id != "codex" && agent_id != "gemini") return NoCharter{};
  fs::path data_dir;
  if (options.local_data_dir) {
    data_dir = *options.local_data_dir;
  } else {
    ASSIGN_OR_RETURN(data_dir, platform::local_data_dir());
  }
  ASSIGN_OR_RETURN(fs::path dir, session_dir(data_dir, session_id));
  if (agent_id == "codex") {
    fs::path file = dir / "codex-system.md";
    TRY(write_whole(file, text));
    // The text is moved only after write_whole has used it; moving it earlier would leave an empty
    // file.
    return CodexFile{std::move(text), std::move(file)};
  }
  fs::path file = dir / "gemini-system.md";
  TRY(write_whole(file, text));
  return GeminiFile{std::move(file)};
}

rt::Task<std::optional<std::string>> resolve_role_charter_override(
    std::shared_ptr<const ManagedState> app, std::string project_id, std::string role_id_text) {
  auto app_db = db::app_pool(app);
  // Only a missing state ends the lookup silently. Other pool errors travel on into
  // with_app_db_pool, and a failed read ends in the warning below.
  if (!app_db && app_db.error() == db::AppPoolGap::NoState) co_return std::nullopt;
  auto op = [project_id](db::PoolHandle pool) -> rt::Task<Result<std::optional<std::string>>> {
    auto job = [project_id](db::Connection& c) -> Result<std::optional<std::string>> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("SELECT role_charters_json FROM projects WHERE id = ?1"));
      TRY(s.bind(1, project_id));
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row || s.column_is_null(0)) return std::optional<std::string>();
      return std::optional<std::string>(s.column_text(0));
    };
    auto got = co_await pool.run(std::move(job));
    // A pool timeout is passed on unchanged, without the SELECT prefix that marks errors of the
    // query itself.
    if (!got && !db::is_pool_timeout(got.error()))
      co_return fail(got.error().kind(),
                     "SELECT projects.role_charters_json: " + std::string(got.error().message()));
    co_return got;
  };
  auto read = co_await db::with_app_db_pool(std::move(app_db), std::move(op));
  if (!read) {
    QB_WARN(kTarget, "resolve_role_charter_override: read failed — using built-in default",
            {"project_id", project_id}, {"error", read.error().message()});
    co_return std::nullopt;
  }
  // No project row and a NULL column both mean the project has no charters of its own, so no
  // warning is logged.
  if (!*read) co_return std::nullopt;
  auto parsed = json::parse(**read);
  if (!parsed || !parsed->is_object()) co_return std::nullopt;
  // The key is the role id text exactly as received, not a normalised role. For the text "coder",
  // {"coder": "Be brief."} gives "Be brief."; a non-string or blank value gives none.
  auto it = parsed->as_object().find(role_id_text);
  if (it == parsed->as_object().end() || !it->value().is_string()) co_return std::nullopt;
  std::string charter(it->value().as_string());
  if (blank(charter)) co_return std::nullopt;
  co_return charter;
}

rt::Task<Result<CharterInjection>> compose_role_system_prompt(
    std::shared_ptr<const ManagedState> app, CharterInputs inputs, CharterOptions options) {
  auto app_db = db::app_pool(app);
  const RoleFlags flags = role_capability_flags(inputs.role);
  auto op = [inputs, flags](db::PoolHandle pool) -> rt::Task<Result<FactRows>> {
    auto job = [inputs, flags](db::Connection& c) -> Result<FactRows> {
      return read_fact_rows(c, inputs, flags);
    };
    co_return co_await pool.run(std::move(job));
  };
  // A failure here ends the composition with an error. Failures of single reads inside
  // read_fact_rows do not reach this point, since they are already stored in the rows.
  CO_ASSIGN_OR_RETURN(FactRows rows,
                      co_await db::with_app_db_pool(std::move(app_db), std::move(op)));

  CharterFacts facts{.vercel_token = false,
                     .supabase_token = false,
                     .deploy_mode = std::move(rows.deploy_mode),
                     .auth_mode = std::move(rows.auth_mode),
                     .project_kind = std::move(rows.project_kind),
                     .kind = std::move(rows.kind),
                     .milestones = std::move(rows.milestones),
                     .dependencies = std::move(rows.dependencies)};
  // Custom roles have no capability block, so the credential store is not asked for them. The
  // lookups run through run_blocking, off the coroutine's own path; if that job fails, both flags
  // stay false.
  if (!inputs.role.is_custom()) {
    auto job = [] {
      return std::pair{credential_present("vercel-token"), credential_present("supabase-token")};
    };
    auto present = co_await rt::run_blocking(std::move(job));
    if (present) std::tie(facts.vercel_token, facts.supabase_token) = *present;
  }

  auto overlay_failed = [&inputs](std::string_view error) {
    std::fprintf(stderr, "%s\n",
                 fmt::format("compose_role_system_prompt: plugin overlay read failed for agent "
                             "'{}' role {} — charter-only ({})",
                             inputs.agent_id, role_debug_form(inputs.role), error)
                     .c_str());
  };
  if (!rows.overlays) {
    overlay_failed(rows.overlays.error().message());
  } else {
    std::vector<std::string> overlays;
    for (const auto& row : *rows.overlays) {
      auto overlay = manifest_overlay(row.manifest_json);
      if (!overlay) {
        std::fprintf(stderr, "%s\n",
                     fmt::format("build_overlay_injection: skip plugin '{}' — manifest_json "
                                 "deserialize failed: {}",
                                 row.plugin_id, overlay.error().message())
                         .c_str());
        // One unreadable manifest skips that plug-in only; the overlays of the others are still
        // joined.
        continue;
      }
      // Empty overlays are dropped so that the join leaves no separator with nothing beside it.
      if (*overlay && !(*overlay)->empty()) overlays.push_back(std::move(**overlay));
    }
    if (!overlays.empty()) {
      std::string joined = fmt::format("{}", fmt::join(overlays, kBlockSeparator));
      // Passes the overlay through the same delivery as the final prompt and takes back what the
      // engine form holds. An engine without a charter matches no branch below, so its overlay
      // stays empty.
      auto injection = prepare_system_prompt(inputs.agent_id, joined, inputs.session_id, options);
      if (!injection) {
        overlay_failed(injection.error().message());
      } else if (const auto* text = std::get_if<Inline>(&*injection)) {
        facts.overlay = text->text;
      } else if (const auto* codex = std::get_if<CodexFile>(&*injection)) {
        facts.overlay = codex->text;
      } else if (const auto* file = std::get_if<GeminiFile>(&*injection)) {
        // For Gemini the text is read back from the session file just written. This must happen
        // before the last delivery, which replaces that same file with the full prompt.
        if (auto back = read_whole(file->path)) facts.overlay = std::move(*back);
      }
    }
  }

  std::string prompt = compose_charter_text(inputs, facts);
  co_return prepare_system_prompt(inputs.agent_id, std::move(prompt), inputs.session_id, options);
}

rt::Task<CharterInjection> prepare_role_charter(std::shared_ptr<const ManagedState> app,
                                                CharterRequest request) {
  if (!request.role_id_text) co_return NoCharter{};
  auto app_db = db::app_pool(app);
  // Only NoState means there is no registry. Any other pool error lets the run go on, and it then
  // surfaces as a failed read or a failed composition.
  const bool registry = app_db || app_db.error() != db::AppPoolGap::NoState;
  std::optional<std::string> charter_override;
  if (request.project_id && registry)
    charter_override =
        co_await resolve_role_charter_override(app, *request.project_id, *request.role_id_text);
  if (!registry) {
    QB_WARN(kTarget,
            "start_agent_session_inner: database registry is not registered — skipping the "
            "charter composition",
            {"session_id", request.session_id}, {"agent_id", request.agent_id});
    co_return NoCharter{};
  }
  bool request_hop = false;
  if (request.project_id) {
    auto rules = co_await fetch_handoff_rules_json(app, *request.project_id);
    // Without a project, or when the rules cannot be fetched, the hop stays off and its blocks are
    // left out.
    request_hop = rules && request_hop_enabled(*rules);
  }
  CharterInputs inputs{.agent_id = request.agent_id,
                       .role = role_id_from_seat_key(*request.role_id_text),
                       .role_id_text = *request.role_id_text,
                       .charter_override = std::move(charter_override),
                       .project_id = request.project_id,
                       .request_hop_enabled = request_hop,
                       .tool_server_attached = request.tool_server_attached,
                       .session_id = request.session_id};
  // Taken before `inputs` is moved into the composition, because the warning below still needs the
  // role.
  const std::string role = role_debug_form(inputs.role);
  auto composed = co_await compose_role_system_prompt(app, std::move(inputs), request.options);
  if (!composed) {
    QB_WARN(kTarget,
            "start_agent_session_inner: charter compose failed — spawning without charter "
            "(additive)",
            {"agent_id", request.agent_id}, {"role", role}, {"error", composed.error().message()});
    co_return NoCharter{};
  }
  co_return std::move(*composed);
}

}  // namespace qb::agents::prompts
