#pragma once
// A confined place for the router's tests: the kit tests' private home and
// data folder, the pinned test Node as the studio's managed runtime, the
// fixture kit as the installed copy, a project folder, and the fixture's
// knobs (a scenario file that replaces answers, a log of the calls made).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../kit/kit_env.h"
#include "support/scoped_env.h"

namespace qb::gsd::test {

class RouterEnv {
 public:
  RouterEnv()
      : scenario_("GSD_FIXTURE_SCENARIO", (kit_.root() / "scenario.json").string()),
        call_log_("GSD_FIXTURE_CALL_LOG", (kit_.root() / "calls.log").string()),
        stats_("GSD_FIXTURE_STATS", std::nullopt) {
    fs::create_directories(project());
    write_file(kit_.root() / "scenario.json", "{}");
  }

  // The managed runtime's bin/node is a link to the given Node.
  void use_node(const fs::path& node) {
    const fs::path bin = kit_.managed_node_dir() / "bin";
    fs::create_directories(bin);
    fs::remove(bin / "node");
    fs::create_symlink(node, bin / "node");
  }

  fs::path kit() const { return fixture_kit(); }
  fs::path project() const { return kit_.root() / "project"; }
  fs::path data() const { return kit_.data(); }
  fs::path root() const { return kit_.root(); }
  // The private temporary folder the kit's children get.
  fs::path child_temp() const { return kit_.data() / "gsd" / "tmp"; }

  void scenario(std::string_view json) { write_file(kit_.root() / "scenario.json", json); }
  std::string calls() const { return read_file(kit_.root() / "calls.log"); }

  void planning(std::string_view rel, std::string_view content) {
    write_file(project() / ".planning" / rel, content);
  }

 private:
  KitEnv kit_;
  qb::test::ScopedEnv scenario_;
  qb::test::ScopedEnv call_log_;
  qb::test::ScopedEnv stats_;
};

inline int sh(const std::string& command) {
  return std::system(command.c_str());
}

}  // namespace qb::gsd::test
