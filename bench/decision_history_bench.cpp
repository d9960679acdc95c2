// The decision history of a project with 10,000 decision files beside a bare
// read of the same files (open, read, close each one), measured in the same run:
//   - the first read, with an empty cache (every file read and parsed);
//   - a cached read (the cache kept from the read before: the listing, the
//     cache's checks and the 500 files of the first page).
//   decision_history_bench [--check] [--rounds N]
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_report.h"
#include "workspace/decisions/decision_files.h"
#include "workspace/decisions/decision_history.h"

namespace {

using namespace qb;
namespace fs = std::filesystem;

// The checks in read_with and the report labels both rest on this count, so it changes together
// with the texts that say 10,000.
constexpr int kFiles = 10000;

// Builds the folder of decision files once, before timing starts, and keeps their full paths so
// that the bare read opens the same files without listing the folder.
struct Fixture {
  fs::path root;
  std::vector<std::string> files;

  Fixture() {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/qbbench-decisions-XXXXXX";
    root = ::mkdtemp(tmpl);
    const fs::path folder = root / workspace::kDecisionsFolder;
    fs::create_directories(folder);
    for (int i = 0; i < kFiles; ++i) {
      workspace::Decision d;
      // Twelve hex digits padded with zeros, so file 255 gets d_0000000000ff and no two ids are
      // equal.
      d.id = fmt::format("d_{:012x}", i);
      d.at = workspace::rfc3339_text(1741064767000LL + static_cast<std::int64_t>(i) * 1000);
      d.kind = "not-now";
      d.tool = "art";
      // 300 items share the files: item-0 to item-99 get 34 each, the others 33.
      d.item = fmt::format("item-{}", i % 300);
      d.round = 1;
      d.via = "item-page";
      d.safety_mode = "careful";
      const std::string name = workspace::decision_file_name(d.id, d.at).value();
      std::ofstream(folder / name, std::ios::binary) << workspace::decision_json_text(d);
      files.push_back((folder / name).string());
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Reads each file to its end through one reused buffer and returns the bytes read, which go into
// the sink so that the work has a visible result.
std::size_t bare_read(const std::vector<std::string>& files) {
  std::size_t total = 0;
  std::array<char, 65536> buf{};
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(2);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Bench bench(argc, argv, "The decision history over 10,000 files beside a bare read of them.");
  Fixture fx;
  std::size_t sink = 0;
  // Exits with 2 unless the history holds all the files and the first page is full, so a short
  // read cannot pass as a fast one.
  const auto read_with = [&](workspace::DecisionFileCache& cache) {
    auto page = workspace::read_decision_history_task(fx.root, std::nullopt, 0, cache);
    if (!page || page->all.size() != kFiles || page->page.size() != workspace::kHistoryPageFiles) {
      std::exit(2);
    }
    sink += page->page.size();
  };
  // Makes an empty cache with its loader. The loader captures its own copy of the root and tells
  // three results apart: a failed read gives the error's reason, a file that is not there gives an
  // empty optional, and a read file gives its entries.
  const auto fresh_cache = [&] {
    return workspace::DecisionFileCache(
        [root = fx.root](const std::string& name)
            -> std::expected<std::optional<std::vector<workspace::DecisionEntry>>, std::string> {
          auto file = workspace::read_decision_file_by_name(root, name);
          if (!file) return std::unexpected(file.error().reason);
          if (!*file) return std::optional<std::vector<workspace::DecisionEntry>>{};
          return std::optional{workspace::decision_entries(**file)};
        });
  };
  const auto bare = [&] { return 1e3 * bench::seconds_of([&] { sink += bare_read(fx.files); }); };

  auto first = bench::paired_rounds(
      bench.rounds(),
      [&] {
        // A new cache for each measurement keeps every read a first one; it is made outside the
        // timed part.
        auto cache = fresh_cache();
        return 1e3 * bench::seconds_of([&] { read_with(cache); });
      },
      bare);
  bench.ratio("history, first read of 10,000 files", "ms", first, bench::Goal::shown(),
              {"first read", "bare read"});

  // This cache lives across all the rounds. The untimed read below fills it, so even the first
  // round measures a cached read.
  auto cache = fresh_cache();
  read_with(cache);
  auto cached = bench::paired_rounds(
      bench.rounds(), [&] { return 1e3 * bench::seconds_of([&] { read_with(cache); }); }, bare);
  // The bound is a twentieth of the bare read: if that takes 100 ms, the cached page may take 5
  // ms.
  bench.ratio("history, cached page of 10,000 files", "ms", cached, bench::Goal::at_most(0.05),
              {"cached read", "bare read"});
  if (sink == 0) return 2;
  return bench.finish();
}
