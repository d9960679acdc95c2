/*
 * Checks a set of seats, stores it in one fixed JSON form in the '_local' row of user_preferences,
 * and reads it back. Text becomes a StageSeats only through validate_seats, and to_json turns that
 * into the text that is stored. load_account_seats also repairs stored sets and seeds the row from
 * a project's column. The helpers report failure as plain text; the coroutine commands at the end
 * run them on a pooled connection and turn that text into a command error.
 */
#include "gsd/chain/seats.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "gsd/capabilities.h"
#include "gsd/chain/check_runner.h"
#include "gsd/chain/registry.h"
#include "gsd/runtime_table.h"
#include "util/json/parse.h"
#include "util/json/write.h"

namespace qb::gsd {

namespace {

namespace bj = boost::json;

constexpr std::string_view kImageOnlySentence =
    "In this beta, Codex makes images only. Choose Claude Code for chats and seats.";
constexpr std::string_view kAskSentence = "this stage needs a CLI that can ask questions";

bool is_image_only_agent(std::string_view id) {
  return id == "codex";
}

// A row whose runtime is empty counts as unsupported, the same as no row.
bool supported_by_kit(std::string_view id) {
  const RuntimeRow* row = gsd_runtime_for(id);
  return row && !row->runtime.empty();
}

bool can_ask(std::string_view id) {
  return !shell_capabilities(id).non_interactive;
}

// Plan, Execute and Verify are left out, so a validated set always has an agent for them;
// validate_seats relies on this when it dereferences Plan.
bool may_be_empty(StageSeat s) {
  return s == StageSeat::Discuss || s == StageSeat::Research || s == StageSeat::UiSpec ||
         s == StageSeat::CodeReview;
}

// The name must be in the fixed lane list and also be the review_lane of some runtime row.
bool allowed_reviewer(std::string_view id) {
  auto names = reviewer_lane_names();
  if (std::ranges::find(names, id) == names.end()) return false;
  for (const RuntimeRow& row : gsd_runtime_table())
    if (row.review_lane && *row.review_lane == id) return true;
  return false;
}

// The sort key for extra reviewers: 'claude' gives 0 and 'kimi-code' 10, while an unlisted name
// would give 11.
std::size_t reviewer_rank(std::string_view id) {
  auto names = reviewer_lane_names();
  return static_cast<std::size_t>(std::ranges::find(names, id) - names.begin());
}

std::string db_text(std::string_view prefix, const Error& e) {
  return fmt::format("{}: {}", prefix, e.message());
}

// On conflict only the seats column changes, so an existing conversation mode is kept and
// 'developer' applies to a new row alone. With only_when_null, a row that already holds seats is
// left as it is and the call still succeeds, because a DO UPDATE whose WHERE is false does
// nothing.
std::expected<void, std::string> upsert(db::Connection& c, const std::string& text,
                                        bool only_when_null, std::string_view prefix) {
  const std::string sql =
      std::string(
          "INSERT INTO user_preferences (user_id, default_conversation_mode, "
          "default_stage_seats_json) VALUES ('_local', 'developer', ?1) "
          "ON CONFLICT(user_id) DO UPDATE SET default_stage_seats_json = "
          "excluded.default_stage_seats_json") +
      (only_when_null ? " WHERE user_preferences.default_stage_seats_json IS NULL" : "");
  auto s = c.prepare(sql);
  if (!s) return std::unexpected(db_text(prefix, s.error()));
  if (auto b = s->bind(1, text); !b) return std::unexpected(db_text(prefix, b.error()));
  if (auto r = s->step(); !r) return std::unexpected(db_text(prefix, r.error()));
  return {};
}

}  // namespace

// kNames must follow the order of StageSeat, whose value is the index. The names are also the
// stored JSON keys, so renaming one makes saved sets fail validation.
std::string_view seat_name(StageSeat seat) {
  static constexpr std::array<std::string_view, 7> kNames{
      "discuss", "research", "plan", "ui-spec", "execute", "code-review", "verify"};
  return kNames[static_cast<std::size_t>(seat)];
}

// Moving a name changes the order in which extra reviewers are stored. A listed name can still be
// refused: validate_seats turns 'codex' away first.
std::vector<std::string_view> reviewer_lane_names() {
  return {"claude",      "codex",  "coderabbit", "opencode",  "qwen",     "cursor",
          "antigravity", "ollama", "lm_studio",  "llama_cpp", "kimi-code"};
}

StageSeats default_seats() {
  StageSeats s;
  for (auto& seat : s.seats) seat = "claude";
  return s;
}

// The std::map gives byte order: '-' sorts before 'R', so code-review comes first, then
// codeReviewLanes, then discuss. Equal sets therefore give equal text.
std::string to_json(const StageSeats& seats) {
  std::map<std::string, bj::value> members;
  for (StageSeat s : kStageSeats) {
    const auto& agent = seats.seat(s);
    members[std::string(seat_name(s))] = agent ? bj::value(*agent) : bj::value(nullptr);
  }
  // An empty list is left out, so sets sent with [] and without the member are stored alike.
  if (!seats.code_review_lanes.empty()) {
    bj::array lanes;
    for (const auto& l : seats.code_review_lanes) lanes.emplace_back(l);
    members["codeReviewLanes"] = std::move(lanes);
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out += ",";
    first = false;
    out += bj::serialize(bj::value(name));
    out += ":";
    out += bj::serialize(value);
  }
  return out + "}";
}

// Returns the first problem found, in a fixed order: shape, unknown members, each seat in stage
// order, the rule between Discuss and Plan, then the extra reviewers.
std::expected<StageSeats, std::string> validate_seats(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("the seats are not valid JSON: " + parsed.error().message());
  if (!parsed->is_object())
    return std::unexpected(std::string("the seats must be one JSON object"));
  const bj::object& o = parsed->get_object();
  std::vector<std::string> names;
  for (const auto& kv : o) names.emplace_back(kv.key());
  // Sorted so that the error does not depend on member order: with 'zeta' and 'alpha' both
  // unknown, it names 'alpha'.
  std::ranges::sort(names);
  for (const auto& name : names) {
    const bool known =
        name == "codeReviewLanes" ||
        std::ranges::any_of(kStageSeats, [&](StageSeat s) { return seat_name(s) == name; });
    if (!known) return std::unexpected(fmt::format("'{}' is not a seat", name));
  }
  StageSeats seats;
  for (StageSeat s : kStageSeats) {
    const std::string_view seat = seat_name(s);
    const bj::value* v = o.if_contains(seat);
    // A missing member is an error even where null is allowed.
    if (!v) return std::unexpected(fmt::format("the seat '{}' is missing", seat));
    if (v->is_null()) {
      if (may_be_empty(s)) continue;
      return std::unexpected(fmt::format("seat '{}': this seat needs an agent", seat));
    }
    if (!v->is_string())
      return std::unexpected(fmt::format("seat '{}': the agent must be a text value", seat));
    const std::string agent(v->get_string());
    // Comes before the general checks so that this agent gets the sentence saying what to choose
    // instead.
    if (is_image_only_agent(agent))
      return std::unexpected(fmt::format("seat '{}': {}", seat, kImageOnlySentence));
    if (!supported_by_kit(agent))
      return std::unexpected(
          fmt::format("seat '{}': {} is not supported by GSD{}", seat, agent,
                      agent == "gemini" ? " (GSD retired its Gemini runtime)" : ""));
    if (!shell_capabilities(agent).shell_parity)
      return std::unexpected(
          fmt::format("seat '{}': {} has no shell chat in this build", seat, agent));
    if ((s == StageSeat::Discuss || s == StageSeat::Verify) && !can_ask(agent))
      return std::unexpected(fmt::format("seat '{}': {}", seat, kAskSentence));
    seats.seats[static_cast<std::size_t>(s)] = agent;
  }
  // With Discuss empty, Plan has to be able to ask: a non-interactive plan agent passes when
  // discuss has an agent and fails when it is null. Plan has a value here, because the loop
  // returns an error for null.
  if (!seats.seat(StageSeat::Discuss) && !can_ask(*seats.seat(StageSeat::Plan)))
    return std::unexpected(
        fmt::format("seat 'plan': {}, because the Discuss seat is empty", kAskSentence));
  if (const bj::value* lanes = o.if_contains("codeReviewLanes")) {
    constexpr std::string_view kLabel = "seat 'code-review'";
    const auto& lead = seats.seat(StageSeat::CodeReview);
    // An empty list is accepted with no lead; a value that is not a list is left for the next
    // check.
    if (!lead && lanes->is_array() && !lanes->get_array().empty())
      return std::unexpected(fmt::format("{}: extra reviewers need an agent on this seat", kLabel));
    if (!lanes->is_array())
      return std::unexpected(fmt::format("{}: the extra reviewers must be a list", kLabel));
    for (const bj::value& e : lanes->get_array()) {
      if (!e.is_string())
        return std::unexpected(fmt::format("{}: each extra reviewer must be a text value", kLabel));
      const std::string name(e.get_string());
      if (is_image_only_agent(name))
        return std::unexpected(fmt::format("{}: {}", kLabel, kImageOnlySentence));
      if (!allowed_reviewer(name))
        return std::unexpected(fmt::format(
            "{}: {} cannot be an extra reviewer (GSD has no reviewer lane for it in Quillbark)",
            kLabel, name));
      if (lead && *lead == name)
        return std::unexpected(
            fmt::format("{}: {} already leads this review, so it cannot also be an extra reviewer",
                        kLabel, name));
      if (std::ranges::find(seats.code_review_lanes, name) != seats.code_review_lanes.end())
        return std::unexpected(
            fmt::format("{}: {} is listed twice as an extra reviewer", kLabel, name));
      seats.code_review_lanes.push_back(name);
    }
    // Duplicates are refused above and each accepted name has its own rank, so the input order is
    // irrelevant: qwen (4) and coderabbit (2), if accepted, are kept as coderabbit, qwen.
    std::ranges::stable_sort(seats.code_review_lanes, {},
                             [](const std::string& n) { return reviewer_rank(n); });
  }
  return seats;
}

std::expected<std::optional<std::string>, std::string> read_default_seats_text(db::Connection& c) {
  constexpr std::string_view kPrefix = "read user_preferences.default_stage_seats_json";
  auto s =
      c.prepare("SELECT default_stage_seats_json FROM user_preferences WHERE user_id = '_local'");
  if (!s) return std::unexpected(db_text(kPrefix, s.error()));
  auto row = s->step();
  if (!row) return std::unexpected(db_text(kPrefix, row.error()));
  // No row and a null column both mean that nothing is stored yet.
  if (!*row || s->column_is_null(0)) return std::optional<std::string>{};
  return std::optional<std::string>(s->column_text(0));
}

// Stores the text rebuilt by to_json, not the caller's, so spacing, member order and reviewer
// order are normalized.
std::expected<void, std::string> save_default_seats(db::Connection& c, std::string_view text) {
  auto seats = validate_seats(text);
  if (!seats) return std::unexpected(seats.error());
  return upsert(c, to_json(*seats), false, "UPSERT user_preferences.default_stage_seats_json");
}

std::expected<void, std::string> ensure_project_exists(db::Connection& c,
                                                       std::string_view project_id) {
  auto s = c.prepare("SELECT 1 FROM projects WHERE id = ?1");
  if (!s) return std::unexpected(db_text("read projects", s.error()));
  if (auto b = s->bind(1, project_id); !b)
    return std::unexpected(db_text("read projects", b.error()));
  auto row = s->step();
  if (!row) return std::unexpected(db_text("read projects", row.error()));
  if (!*row) return std::unexpected(std::string("That project was not found."));
  return {};
}

// Uses the account's stored set, else that of the most recently opened project that has one, else
// the defaults. An unusable set is an error and does not fall through to the next source. This
// read can also write, when it repairs or seeds.
std::expected<StageSeats, std::string> load_account_seats(db::Connection& c) {
  auto stored = read_default_seats_text(c);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    const std::string& text = **stored;
    auto parsed = json::parse(text);
    if (parsed && parsed->is_object()) {
      bj::object o = parsed->get_object();
      bool changed = false;
      for (auto& kv : o) {
        if (kv.key() == "codeReviewLanes") {
          if (!kv.value().is_array()) continue;
          bj::array& lanes = kv.value().get_array();
          const auto before = lanes.size();
          // Reviewers are dropped while seats change to claude: plan codex with lanes codex and
          // qwen becomes plan claude with qwen alone.
          bj::array kept;
          for (auto& e : lanes)
            if (!(e.is_string() && e.get_string() == "codex")) kept.push_back(e);
          if (kept.size() != before) {
            lanes = std::move(kept);
            changed = true;
          }
        } else if (kv.value().is_string() && kv.value().get_string() == "codex") {
          kv.value() = "claude";
          changed = true;
        }
      }
      if (changed) {
        const std::string rewritten = bj::serialize(o);
        // Only a repaired set that validates is saved and returned; otherwise nothing is written
        // and the stored text is judged below.
        if (auto seats = validate_seats(rewritten)) {
          if (auto saved = save_default_seats(c, rewritten); !saved)
            return std::unexpected(saved.error());
          return *seats;
        }
      }
    }
    auto seats = validate_seats(text);
    if (!seats) return std::unexpected("the saved seats cannot be used: " + seats.error());
    return *seats;
  }
  auto s = c.prepare(
      "SELECT stage_seats_json FROM projects WHERE stage_seats_json IS NOT NULL "
      "ORDER BY last_opened_at DESC, created_at DESC LIMIT 1");
  if (!s) return std::unexpected(db_text("read projects.stage_seats_json", s.error()));
  auto row = s->step();
  if (!row) return std::unexpected(db_text("read projects.stage_seats_json", row.error()));
  // The defaults are not saved, so a project's set can still seed the account later.
  if (!*row) return default_seats();
  const std::string legacy = s->column_text(0);
  auto seats = validate_seats(legacy);
  if (!seats) return std::unexpected("the saved seats cannot be used: " + seats.error());
  // Passing true keeps this seed from overwriting seats stored since the read above.
  if (auto seeded =
          upsert(c, to_json(*seats), true, "UPSERT user_preferences.default_stage_seats_json");
      !seeded)
    return std::unexpected(seeded.error());
  return *seats;
}

// The id only decides whether the call fails; the seats are the same for every project.
std::expected<StageSeats, std::string> seats_for_project(db::Connection& c,
                                                         std::string_view project_id) {
  if (auto exists = ensure_project_exists(c, project_id); !exists)
    return std::unexpected(exists.error());
  return load_account_seats(c);
}

std::expected<void, std::string> recheck_all_chains(db::Connection& c, ChainRegistry& chain) {
  auto s = c.prepare("SELECT id FROM projects");
  if (!s) return std::unexpected(db_text("read projects", s.error()));
  // All ids are read before the first recheck, so a read that fails part way leaves every chain
  // untouched.
  std::vector<std::string> ids;
  while (true) {
    auto row = s->step();
    if (!row) return std::unexpected(db_text("read projects", row.error()));
    if (!*row) break;
    ids.push_back(s->column_text(0));
  }
  // A waiting chain decides again with the new seats; every chain's
  // subscribers see it again.
  auto registry = chain.shared_from_this();
  for (const auto& id : ids) recheck_chain(registry, id);
  return {};
}

namespace {

// Every failure becomes InvalidInput, database errors included.
template <class T>
Result<T> as_result(std::expected<T, std::string> v) {
  if (!v) return fail(ErrorKind::InvalidInput, std::move(v.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*v);
}

}  // namespace

// Returns the stored text unchecked, with no repair or seeding, or null when there is none.
rt::Task<Result<json::Value>> user_default_stage_seats_read(cmd::State<db::PoolRegistry> db) {
  auto op = [](db::PoolHandle pool) {
    return pool.run([](db::Connection& c) -> Result<json::Value> {
      auto text = as_result(read_default_seats_text(c));
      if (!text) return std::unexpected(text.error());
      return *text ? json::Value(**text) : json::Value(nullptr);
    });
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

rt::Task<Result<json::Value>> user_default_stage_seats_save(cmd::State<db::PoolRegistry> db,
                                                            std::string seats_json) {
  auto op = [seats_json = std::move(seats_json)](db::PoolHandle pool) {
    return pool.run([seats_json](db::Connection& c) -> Result<json::Value> {
      TRY(as_result(save_default_seats(c, seats_json)));
      return json::Value(nullptr);
    });
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

// Goes through load_account_seats, so unlike the raw read it can write.
rt::Task<Result<std::string>> account_stage_seats_read(cmd::State<db::PoolRegistry> db) {
  auto op = [](db::PoolHandle pool) {
    return pool.run([](db::Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(StageSeats seats, as_result(load_account_seats(c)));
      return to_json(seats);
    });
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

rt::Task<Result<json::Value>> account_stage_seats_save(cmd::State<db::PoolRegistry> db,
                                                       cmd::State<ChainRegistry> chain,
                                                       std::string seats_json) {
  auto op = [seats_json = std::move(seats_json), chain = chain.shared()](db::PoolHandle pool) {
    return pool.run([seats_json, chain](db::Connection& c) -> Result<json::Value> {
      TRY(as_result(save_default_seats(c, seats_json)));
      // Must follow the save, so that waiting chains decide with the new seats.
      TRY(as_result(recheck_all_chains(c, *chain)));
      return json::Value(nullptr);
    });
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

rt::Task<Result<json::Value>> project_set_stage_seats(cmd::State<db::PoolRegistry> db,
                                                      cmd::State<ChainRegistry> chain,
                                                      std::string project_id,
                                                      std::string seats_json) {
  // Must run before seats_json is moved into op below.
  if (auto seats = validate_seats(seats_json); !seats)
    co_return fail(ErrorKind::InvalidInput, seats.error());
  auto op = [seats_json = std::move(seats_json), project_id = std::move(project_id),
             chain = chain.shared()](db::PoolHandle pool) {
    return pool.run([seats_json, project_id, chain](db::Connection& c) -> Result<json::Value> {
      // Comes before the save so that an unknown id leaves the stored seats unchanged.
      TRY(as_result(ensure_project_exists(c, project_id)));
      TRY(as_result(save_default_seats(c, seats_json)));
      TRY(as_result(recheck_all_chains(c, *chain)));
      return json::Value(nullptr);
    });
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

}  // namespace qb::gsd
