#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "agents/adapters/openai_compat.h"

namespace {

using qb::agents::OpenAiStreamParser;

// A streamed chat-completions answer as a server sends it: short text deltas,
// one tool call whose arguments arrive in pieces, then the done marker. Cut
// into network-sized pieces that split lines anywhere.
std::vector<std::string> sample_pieces(std::size_t& events) {
  std::string body;
  events = 0;
  for (int i = 0; i < 400; ++i) {
    body += fmt::format(
        "data: {{\"id\":\"chatcmpl-9\",\"object\":\"chat.completion.chunk\",\"created\":1766000000,"
        "\"model\":\"grok-4.3\",\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"part {} of "
        "the answer, the sprite loader caches by path. \"}},\"finish_reason\":null}}]}}\n\n",
        i);
    ++events;
  }
  body +=
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\","
      "\"type\":\"function\",\"function\":{\"name\":\"Edit\",\"arguments\":\"\"}}]}}]}\n\n";
  for (const char* part :
       {"{\\\"file_path\\\":", "\\\"src/loader.ts\\\",", "\\\"replace_all\\\":false}"}) {
    body += fmt::format(
        "data: {{\"choices\":[{{\"index\":0,\"delta\":{{\"tool_calls\":[{{\"index\":0,\"function\":"
        "{{\"arguments\":\"{}\"}}}}]}}}}]}}\n\n",
        part);
  }
  ++events;
  body += "data: [DONE]\n\n";
  ++events;
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < body.size(); at += 1400) pieces.push_back(body.substr(at, 1400));
  return pieces;
}

void BM_OpenAiStreamPerEvent(benchmark::State& state) {
  std::size_t events = 0;
  const auto pieces = sample_pieces(events);
  std::vector<qb::events::AgentEvent> out;
  for (auto _ : state) {
    OpenAiStreamParser parser;
    out.clear();
    for (const auto& piece : pieces) (void)parser.feed(piece, out);
    benchmark::DoNotOptimize(out.data());
    if (out.size() != events) state.SkipWithError("unexpected event count");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
}
BENCHMARK(BM_OpenAiStreamPerEvent);

}  // namespace
