/*
 * Times the JSON codec for agent events in both directions on one synthetic workload. The sample
 * builder makes the events and serialises them, so the decode benchmark reads text that this
 * program's own encoder wrote. The encode benchmark first decodes those lines back into events and
 * times only turning them into text again. A third benchmark runs the bare Boost.JSON parser over
 * the same lines, which shows how much of decoding is plain parsing. Each benchmark builds its own
 * sample before its timed loop, so setup stays out of the figures.
 */
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "core/events/agent_event.h"

namespace {

using namespace qb::events;

// A turn's event stream in its usual mix: mostly streamed reply text, then
// tool calls with their inputs and results, shell output, an edit, a plan and
// the result.
std::vector<std::string> sample_lines() {
  std::vector<std::string> lines;
  // Each pass adds 14 events, six deltas and eight others, so the sample holds 500 * 14 = 7000
  // lines.
  for (int i = 0; i < 500; ++i) {
    std::vector<AgentEvent> turn;
    for (int k = 0; k < 6; ++k)
      turn.push_back(AssistantDelta{
          fmt::format("Let me look at the sprite loader first, chunk {} of the reply: the atlas "
                      "is read once per scene and cached by path. ",
                      k),
          qb::AgentId::Claude});
    turn.push_back(Reasoning{"The loader keeps a map from path to texture; a miss reads the file.",
                             std::nullopt, qb::AgentId::Claude});
    // Doubled braces are fmt escapes for literal ones; only the single {} takes i, so turn 7 edits
    // loader_7.ts. The parse turns the text into the JSON value that the event holds as its input.
    turn.push_back(ToolUseStart{
        fmt::format("toolu_01H{}Xk2", i), "Edit",
        boost::json::parse(fmt::format(
            R"({{"file_path":"/home/bob/games/demo/src/loader_{}.ts","old_string":"const cache = new Map();","new_string":"const cache = new Map<string, Texture>();","replace_all":false}})",
            i)),
        qb::AgentId::Claude});
    // The id is formatted as in the tool start above, so both name the same call within a turn.
    turn.push_back(ToolResult{fmt::format("toolu_01H{}Xk2", i),
                              "The file has been updated. Here's the result of running `cat -n` on "
                              "a snippet of the edited file:\n  12\tconst cache = new Map<string, "
                              "Texture>();\n  13\texport function load(path: string) {",
                              false, qb::AgentId::Claude});
    turn.push_back(Shell{"npm test -- --run loader", "PASS src/loader.test.ts (4 tests) 112ms\n", 0,
                         qb::AgentId::Claude});
    turn.push_back(FileEdit{"src/loader.ts",
                            1,
                            1,
                            {{"src/loader.ts",
                              {"const cache = new Map();"},
                              {"const cache = new Map<string, Texture>();"},
                              12}},
                            qb::AgentId::Claude,
                            "card-42",
                            std::nullopt});
    // i % 30 keeps the number within 0 to 29: turn 31 gives 1.
    turn.push_back(ToolProgress{fmt::format("toolu_01H{}Xk2", i), "Bash", std::nullopt,
                                static_cast<std::uint64_t>(i % 30), true});
    turn.push_back(Liveness{static_cast<std::uint64_t>(i)});
    ResultEvent result;
    result.input_tokens = 18234;
    result.output_tokens = 912;
    result.total_cost_usd = 0.0431;
    result.duration_ms = 48211;
    result.agent_id = qb::AgentId::Claude;
    result.seat_key = "coder";
    result.card_id = "card-42";
    result.session_id = "3f2b8f4e-2c41-4d55-9a4e-0c1f6b2a7d10";
    turn.push_back(result);
    // Only the encoded text outlives the turn; the events are dropped with the vector.
    for (const auto& e : turn) lines.push_back(agent_event_to_json(e));
  }
  return lines;
}

// Sums the text alone, with no line separators counted.
std::size_t total_bytes(const std::vector<std::string>& lines) {
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size();
  return bytes;
}

void BM_AgentEventDecode(benchmark::State& state) {
  const auto lines = sample_lines();
  // One iteration covers the whole sample, so the reported time is per 7000 lines, not per event.
  // DoNotOptimize keeps the compiler from discarding the unused results.
  for (auto _ : state)
    for (const auto& line : lines) benchmark::DoNotOptimize(deserialize_agent_event(line));
  // Totals span all iterations, as the library divides them by elapsed time to get rates.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(lines)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_AgentEventDecode);

void BM_AgentEventEncode(benchmark::State& state) {
  const auto lines = sample_lines();
  std::vector<AgentEvent> events;
  // The dereference relies on every sample line decoding successfully.
  for (const auto& line : lines) events.push_back(*deserialize_agent_event(line));
  for (auto _ : state)
    for (const auto& e : events) benchmark::DoNotOptimize(agent_event_to_json(e));
  // Counts the bytes of the source lines, not of the strings made in the loop.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(lines)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_AgentEventEncode);

// The same lines parsed into a tree only, for scale.
void BM_AgentEventLinesBoostJsonParse(benchmark::State& state) {
  const auto lines = sample_lines();
  for (auto _ : state)
    for (const auto& line : lines) benchmark::DoNotOptimize(boost::json::parse(line));
  // No item count is set here, so compare this benchmark with decoding by bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(lines)));
}
BENCHMARK(BM_AgentEventLinesBoostJsonParse);

}  // namespace
