/*
 * Turns a rate-limit event from a turn into stored usage readings and, when the event carries a
 * refused limit, into a hold on the project. note_rate_limit_event works through the same raw JSON
 * twice: claude_usage_readings feeds the usage store, then claude_rate_limit_reset decides whether
 * the pipeline latch and the card block follow. The first half does not end the coroutine, so a
 * skipped or malformed reading does not keep the latch from being set. The latch comes before the
 * first co_await; the card flip needs the database and a role, so it comes last and may be left
 * out.
 */
#include "agents/turn/usage_limits.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/json/object.hpp>

#include <cmath>
#include <limits>
#include <utility>

#include "agents/claude_rate_limit.h"
#include "board/blocked_flip.h"
#include "board/course_card_roles.h"
#include "board/course_store.h"
#include "board/dispatcher_map.h"
#include "core/decision_trace/decision_trace.h"
#include "db/pool_registry.h"
#include "log/log.h"

namespace qb::agents::turn {

namespace {

constexpr std::string_view kTarget = "quillbark::agents::turn";
constexpr std::string_view kLimitProvider = "Claude";

// Boost.JSON keeps a parsed number as int64, uint64 or double depending on how it is written, so
// 0, 1 and 0.42 must all be accepted here. Strings, booleans and null give nullopt.
std::optional<double> number_of(const boost::json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

}  // namespace

// Integers are returned without passing through double, which is exact for whole numbers only up
// to 2^53. A value that is no number also gives 0, so a caller that must tell the two apart checks
// number_of first, as claude_usage_readings does.
std::int64_t reset_seconds(const boost::json::value& number) {
  if (number.is_int64()) return number.get_int64();
  if (number.is_uint64()) {
    const auto n = number.get_uint64();
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(n);
  }
  const double d = number.is_double() ? number.get_double() : 0.0;
  // NaN compares false with both bounds below and would reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  // 2^63 as a double; anything at or past it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  // Both range checks must precede the cast, since converting an out-of-range double to an integer
  // is undefined. 1e300 gives the maximum, 1700000000.9 gives 1700000000.
  if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

std::vector<usage::UsageReadingRow> claude_usage_readings(const boost::json::value& data) {
  std::vector<usage::UsageReadingRow> rows;
  const auto* object = data.if_object();
  if (!object) return rows;
  const auto* type = object->if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "rate_limit_event") return rows;
  boost::system::error_code ec;
  // With an error code a missing path gives a null pointer; nothing is thrown for a line without
  // windows.
  const auto* windows = data.find_pointer("/rate_limit_info/unifiedWindows", ec);
  if (!windows || !windows->is_object()) return rows;
  for (const auto& [key, window] : windows->get_object()) {
    if (key.empty() || !window.is_object()) continue;
    const auto& w = window.get_object();
    const auto* utilization = w.if_contains("utilization");
    std::optional<double> used = utilization ? number_of(*utilization) : std::nullopt;
    // Only this window is dropped; the others in the same event still give rows.
    if (!used || !std::isfinite(*used)) continue;
    usage::UsageReadingRow row;
    row.account = "claude";
    row.window_key = std::string(key);
    // The fraction becomes a percentage rounded to six decimals, which removes binary noise: 0.07
    // * 100 is 7.000000000000001 as a double and is stored as 7.
    row.used_pct = std::round(*used * 100.0 * 1'000'000.0) / 1'000'000.0;
    // A resetsAt that is not a number leaves the field unset; reset_seconds alone would turn it
    // into 0, a real point in time.
    if (const auto* resets = w.if_contains("resetsAt"); resets && number_of(*resets))
      row.resets_at = reset_seconds(*resets);
    const auto* status = w.if_contains("status");
    row.status = status && status->is_string() ? std::string(status->get_string()) : "unknown";
    row.source = "claude-rate-limit-event";
    rows.push_back(std::move(row));
  }
  return rows;
}

// spawn is read again after the first co_await (role_id), so the caller must keep it alive until
// this task has finished.
rt::Task<void> note_rate_limit_event(const TurnSpawn* spawn, events::SystemEvent event) {
  if (spawn->provider_id || spawn->agent_id != "claude") {
    boost::json::object trace{{"decision", "skipped-provider"}, {"agent", spawn->agent_id}};
    if (spawn->provider_id)
      trace["provider"] = *spawn->provider_id;
    else
      trace["provider"] = nullptr;
    decision_trace::record_decision_trace("usage-reading-stored", std::move(trace));
  } else if (auto rows = claude_usage_readings(event.raw); !rows.empty()) {
    usage::store_claude_readings(spawn->app, std::move(rows));
  } else {
    decision_trace::record_decision_trace("usage-reading-stored",
                                          boost::json::object{{"decision", "malformed"}});
  }

  auto limit = claude_rate_limit_reset(event.raw);
  // Turns whose readings were skipped above get here too: the hold depends on the limit and the
  // project, not on the provider check.
  if (!limit || !spawn->project_id || spawn->shell_session) co_return;
  const std::string project = *spawn->project_id;
  if (auto live = spawn->app ? spawn->app->get<DispatcherMap>() : nullptr) {
    // Returns true only when no latch was set before, so repeated events refresh the reset time
    // without logging the warning again.
    const bool latched_now = live->with_entry(project, [&](ActivePipeline& e) {
      const bool fresh = !e.provider_limit_latch;
      e.provider_limit_latch = std::string(kLimitProvider);
      e.provider_limit_resets_at = limit->resets_at;
      return fresh;
    });
    if (latched_now)
      QB_WARN(kTarget,
              "provider usage limit: Claude refused further work; the project's pipeline holds "
              "its continuations until the limit resets",
              {"project_id", project}, {"session_id", spawn->session_id},
              {"resets_at", limit->resets_at ? std::to_string(*limit->resets_at) : "unknown"});
  }
  if (!spawn->role_id) co_return;
  auto registry = spawn->app ? spawn->app->get<db::PoolRegistry>() : nullptr;
  if (!registry) co_return;
  auto board = co_await course::read_course_blob(registry, project);
  if (!board) co_return;
  auto card = course::course_card_lookup(*board, *spawn->role_id);
  if (!card) co_return;
  course::ExtraMembers extra{{"limitProvider", boost::json::value(kLimitProvider)}};
  // The member is left out, not set to null, when the reset time is unknown.
  if (limit->resets_at) extra.emplace_back("limitResetsAt", boost::json::value(*limit->resets_at));
  // g++ 12 mishandles temporaries inside co_await: every argument is named first.
  std::string card_id = std::move(*card);
  std::string reason(kProviderLimitReason);
  std::string source(kProviderLimitSource);
  (void)co_await course::flip_role_cards_blocked(registry, project, std::move(card_id),
                                                 std::move(reason), std::move(source),
                                                 std::move(extra));
}

}  // namespace qb::agents::turn
