// The page's side of the bridge (frontend/src/bridge.ts) on top of the script
// the shell injects, run in Node with a stand-in for the web view's message
// handler. Skipped where Node or the front end's TypeScript is not installed.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/window/bridge_protocol.h"
#include "support/temp_dir.h"

namespace qb::shell {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Transpiles bridge.ts, loads the injected script, lets one start-up event
// reach the page before it connected, then makes a view's first call and
// registers its listener in the same turn, as the front end's views do.
constexpr const char* kHarness = R"JS(
import { createRequire } from "node:module";
import { readFileSync, writeFileSync } from "node:fs";
const [frontend, injectedFile, outDir] = process.argv.slice(2);
const ts = createRequire(frontend + "/package.json")("typescript");
const source = readFileSync(frontend + "/src/bridge.ts", "utf8");
const js = ts.transpileModule(source, {
  compilerOptions: { module: ts.ModuleKind.ES2022, target: ts.ScriptTarget.ES2022 },
}).outputText;
writeFileSync(outDir + "/bridge.mjs", js);
const posted = [];
globalThis.window = globalThis;
window.webkit = { messageHandlers: { quillbark: { postMessage: (m) => posted.push(m) } } };
(0, eval)(readFileSync(injectedFile, "utf8"));
window.__quillbark_ipc.deliver(JSON.stringify(
  { kind: "event", event: "quillbark://database-degraded", payload: { message: "early" } }));
const bridge = await import(outDir + "/bridge.mjs");
const seen = [];
const all = [];
const reply = bridge.invoke("app_build_info");
bridge.listen("database-degraded", (payload) => seen.push(payload));
bridge.listenAll((event) => all.push(event));
const call = JSON.parse(posted[0].slice(process.env.QB_TOKEN.length));
window.__quillbark_ipc.deliver(JSON.stringify({ kind: "reply", id: call.id, ok: true, value: 7 }));
const value = await reply;
console.log(JSON.stringify({ seen, all, value }));
)JS";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool node_available() {
  return std::system("node --version > /dev/null 2>&1") == 0;
}

TEST(PageBridge, EventsThatArriveBeforeThePageConnectsReachItsFirstListeners) {
  const fs::path frontend = fs::path(QB_SOURCE_DIR) / "frontend";
  if (!node_available() || !fs::exists(frontend / "node_modules/typescript/package.json"))
    GTEST_SKIP() << "Node or the front end's TypeScript is not installed";

  test::TempDir tmp;
  const std::string token = "0123456789abcdef";
  std::ofstream(tmp / "injected.js") << injected_script("quillbark", token);
  std::ofstream(tmp / "harness.mjs") << kHarness;
  const std::string command = "cd " + tmp.path().string() + " && QB_TOKEN=" + token +
                              " timeout 30 node harness.mjs '" + frontend.string() + "' '" +
                              (tmp / "injected.js").string() + "' '" + tmp.path().string() +
                              "' > out.txt 2> err.txt";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_all(tmp / "err.txt");

  const json::value result = json::parse(read_all(tmp / "out.txt"));
  EXPECT_EQ(result.at("seen"), json::parse(R"([{"message":"early"}])"));
  EXPECT_EQ(result.at("all"), json::parse(R"(["quillbark://database-degraded"])"));
  EXPECT_EQ(result.at("value"), json::value(7));
}

}  // namespace
}  // namespace qb::shell
