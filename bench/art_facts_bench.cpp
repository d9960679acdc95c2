// The art facts of a fixture game (500 assets, an 8 MiB code scan) beside the
// plain tools on the same files, measured in the same run:
//   - the coverage pass (every asset's reference test over the scan) beside
//     `grep -F -o -f` of the same candidate texts over the same code files;
//   - the approval check of every asset with an empty digest cache beside
//     `sha256sum` over the same targets and versions;
//   - the same check with the cache kept from the run before beside the cold run.
//   art_facts_bench [--check] [--rounds N]
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "art/asset_list/asset_list.h"
#include "bench_report.h"
#include "workspace/review/approval_check.h"
#include "workspace/review/art_wiring.h"
#include "workspace/review/code_scan.h"

namespace {

using namespace qb;
namespace fs = std::filesystem;

constexpr int kAssets = 500;

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

struct Fixture {
  fs::path root;
  std::vector<std::string> code_files;
  std::vector<std::string> hashed_files;
  std::string patterns_file;

  Fixture() {
    char tmpl[] = "/tmp/qbbench-art-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::string list = R"({"schema": "quillbark.assets/1", "assets": [)";
    std::string candidates;
    for (int i = 0; i < kAssets; ++i) {
      const std::string id = fmt::format("asset-{:03}", i);
      if (i > 0) list += ",";
      list += fmt::format(
          R"({{"id": "{0}", "kind": "image", "name": "A", "status": "generated",
             "target_path": "public/assets/sprites/{0}.png",
             "versions": [{{"n": 1, "file": "v1.png", "state": "ready"}}]}})",
          id);
      // Targets of 256 KiB and versions of the same size, different bytes.
      put(root / "public/assets/sprites" / (id + ".png"), std::string(262144, static_cast<char>('a' + i % 26)));
      put(root / ".quillbark/art" / id / "v1.png", std::string(262144, static_cast<char>('A' + i % 26)));
      hashed_files.push_back((root / "public/assets/sprites" / (id + ".png")).string());
      hashed_files.push_back((root / ".quillbark/art" / id / "v1.png").string());
      candidates += fmt::format("public/assets/sprites/{0}.png\nassets/sprites/{0}.png\nsprites/{0}.png\n", id);
    }
    list += "]}";
    put(root / "docs/assets/assets.json", list);
    patterns_file = (root / "patterns.txt").string();
    put(patterns_file, candidates);
    // 32 code files of 256 KiB: filler with a load of every other asset.
    for (int f = 0; f < 32; ++f) {
      std::string text;
      int i = f;
      while (text.size() < 262000) {
        text += fmt::format("  this.load.image('k{0}', 'assets/sprites/asset-{0:03}.png'); // step {1}\n",
                            (i * 2) % kAssets, i);
        text += "  const speed = player.velocity.x * 0.5 + enemy.velocity.y; if (speed > 3) jump();\n";
        i += 32;
      }
      const fs::path p = root / "src" / fmt::format("scene{:02}.js", f);
      put(p, text.substr(0, 262000));
      code_files.push_back(p.string());
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

std::string joined(const std::vector<std::string>& files) {
  std::string out;
  for (const auto& f : files) out += " '" + f + "'";
  return out;
}

double run_shell(const std::string& command) {
  return bench::seconds_of([&] {
    if (std::system(command.c_str()) != 0) std::exit(2);
  });
}

}  // namespace

int main(int argc, char** argv) {
  bench::Bench bench(argc, argv, "The art facts' coverage and digests beside grep and sha256sum.");
  Fixture fx;
  auto list = art::read_asset_list(fx.root);
  if (!list) return 2;
  const workspace::GameCodeScan scan = workspace::scan_game_code(fx.root);
  std::vector<std::string> targets;
  for (const art::Asset& a : list->assets) targets.push_back(a.target_path);

  std::size_t sink = 0;
  const std::string grep = "grep -F -o -f '" + fx.patterns_file + "'" + joined(fx.code_files) + " > /dev/null";
  auto coverage = bench::paired_rounds(
      bench.rounds(),
      [&] {
        return 1e3 * bench::seconds_of([&] {
                 for (bool b : workspace::loaded_by_code(scan.files, targets)) sink += b;
               });
      },
      [&] { return 1e3 * run_shell(grep); });
  bench.ratio("coverage pass, 500 assets over an 8 MiB scan", "ms", coverage, bench::Goal::at_most(2.0),
              {"loaded_by_code", "grep -F -o -f"});

  const workspace::ProvenanceLookup none = [](std::string_view, std::string_view, std::string_view) {
    return std::optional<std::string>();
  };
  auto check_all = [&](workspace::TargetDigestCache& cache) {
    for (const art::Asset& a : list->assets) {
      sink += static_cast<std::size_t>(
          workspace::approval_check(fx.root, *list, "p1", a.id, 1, none, cache).kind);
    }
  };
  const std::string sha = "sha256sum" + joined(fx.hashed_files) + " > /dev/null";
  auto cold = bench::paired_rounds(
      bench.rounds(),
      [&] {
        workspace::TargetDigestCache cache;
        return 1e3 * bench::seconds_of([&] { check_all(cache); });
      },
      [&] { return 1e3 * run_shell(sha); });
  bench.ratio("approval checks of 500 assets, cold digest cache", "ms", cold, bench::Goal::at_most(1.2),
              {"approval_check", "sha256sum"});

  workspace::TargetDigestCache warm_cache;
  check_all(warm_cache);
  auto warm = bench::paired_rounds(
      bench.rounds(), [&] { return 1e3 * bench::seconds_of([&] { check_all(warm_cache); }); },
      [&] {
        workspace::TargetDigestCache cache;
        return 1e3 * bench::seconds_of([&] { check_all(cache); });
      });
  bench.ratio("approval checks of 500 assets, warm beside cold", "ms", warm, bench::Goal::at_most(0.05),
              {"warm cache", "cold cache"});
  if (sink == 0) return 2;
  return bench.finish();
}
