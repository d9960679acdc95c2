// A command's round trip from the page through the window bridge and back:
// the page awaits `echo` calls one after the other and reports the mean.
// Needs a display (run under xvfb-run); skipped without one.

#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/context/app_context.h"
#include "app/window/window_shell.h"

namespace {

std::string brotli(std::string_view plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const uint8_t*>(plain.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

constexpr const char* kPage = R"(<!doctype html>
<html><head><script type="module" src="/assets/rt.js"></script></head><body></body></html>)";

constexpr const char* kModule = R"(
const ipc = window.__quillbark_ipc;
const pending = new Map();
let nextId = 1;
ipc.setReceiver((text) => {
  const m = JSON.parse(text);
  if (m.kind !== "reply") return;
  const p = pending.get(m.id);
  pending.delete(m.id);
  p(m.value);
});
function invoke(cmd, args) {
  return new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    ipc.post(JSON.stringify({ kind: "invoke", id, cmd, args }));
  });
}
for (let i = 0; i < 50; i++) await invoke("echo", { i });
const n = 1000;
const start = performance.now();
for (let i = 0; i < n; i++) await invoke("echo", { i });
await invoke("report", { microseconds: (performance.now() - start) * 1000 / n });
)";

void BM_WindowBridgeRoundTrip(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no display: run under xvfb-run");
    return;
  }
  const std::string page = brotli(kPage);
  const std::string module = brotli(kModule);
  const std::string hash = qb::context::script_hash(kModule);
  const qb::context::AssetEntry entries[] = {
      {"/assets/rt.js",
       {reinterpret_cast<const unsigned char*>(module.data()), module.size()},
       std::string_view(kModule).size()},
      {"/index.html",
       {reinterpret_cast<const unsigned char*>(page.data()), page.size()},
       std::string_view(kPage).size()},
  };
  const std::string_view hashes[] = {hash};
  const qb::context::PageHashes pages[] = {{"/index.html", 0, 0}};
  auto context = std::make_shared<qb::context::AppContext>(
      qb::context::make_app_context(qb::context::AssetDescriptor{entries, hashes, {}, pages}));

  for (auto _ : state) {
    double microseconds = -1;
    qb::shell::WindowShell* shell_ptr = nullptr;
    auto shell =
        qb::shell::WindowShell::build(context, [&](std::shared_ptr<qb::shell::PageCall> call) {
          if (call->command() == "report") {
            const std::string args(call->args_json());
            microseconds = std::stod(args.substr(args.find(':') + 1));
            call->resolve("null");
            shell_ptr->quit();
          } else {
            call->resolve(std::string(call->args_json()));
          }
        });
    if (!shell) {
      state.SkipWithError(shell.error().message().c_str());
      return;
    }
    shell_ptr = shell->get();
    (*shell)->run_event_loop();
    state.SetIterationTime(microseconds / 1e6);
  }
}
BENCHMARK(BM_WindowBridgeRoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace
