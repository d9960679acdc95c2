#pragma once
// Shared by the chain run tests: the chain over the fixture kit run by the
// pinned test Node, with real chain steps, a fake stage host and the decision
// traces collected.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

// The chain fixtures first: they name qb::test, which the router's
// environment would shadow.
#include "stage_fixture.h"
// clang-format off
#include "../router/router_env.h"
// clang-format on
#include "gsd/chain/chain_check.h"
#include "gsd/chain/chain_step.h"

namespace qb::gsd::test_support {

namespace bj = boost::json;

struct Trace {
  std::string subtype;
  bj::object details;
};

// The chain over the fixture kit run by the pinned test Node: real chain
// steps, a fake stage host, the decision traces collected.
class ChainRunTest : public StageFixture {
 protected:
  void SetUp() override {
    StageFixture::SetUp();
    auto node = gsd::test::test_node("node24");
    if (!node) GTEST_SKIP() << "the pinned test Node node24 is not installed";
    env_.use_node(*node);
    installs_ = {{"claude", env_.kit(), "1.19.0", 0},
                 {"codex", std::nullopt, std::nullopt, 3},
                 {"cursor", env_.kit(), "1.19.0", 0},
                 {"copilot", std::nullopt, std::nullopt, 3},
                 {"gemini", std::nullopt, std::nullopt, 5}};
    env_.planning("PROJECT.md", "# Game\n");
    install_step_services();
    ChainServices services = registry_->services();
    services.permission_level_for = [this](std::string, std::string) { return level_.load(); };
    registry_->set_services(std::move(services));
  }

  void install_step_services() {
    auto s = std::make_shared<ChainStepServices>();
    s->seats_reader = [this](const std::string&) -> std::expected<StageSeats, std::string> {
      if (throw_in_step_) throw std::runtime_error("seats exploded");
      return seats_;
    };
    s->list_installed_kits = [this] { return installs_; };
    s->router_factory = node_router_factory;
    s->engine_on_check = [] { return false; };
    s->trace = [this](std::string_view subtype, bj::object details) {
      std::lock_guard lock(trace_mutex_);
      traces_.push_back({std::string(subtype), std::move(details)});
    };
    registry_->set_step_services(s);
  }

  std::vector<Trace> traces(std::string_view subtype) {
    std::lock_guard lock(trace_mutex_);
    std::vector<Trace> out;
    for (const auto& t : traces_)
      if (t.subtype == subtype) out.push_back(t);
    return out;
  }

  std::string folder() { return env_.project().string(); }

  // A waiting chain, decided by a real check.
  std::uint64_t wait_for_decision() {
    auto s = rt::block_on(gsd_chain_check_step(registry_, "p1", folder()));
    auto* w = std::get_if<chain_state::Waiting>(&s.state);
    EXPECT_TRUE(w) << json::to_string(s.state);
    return w ? w->decision_id : 0;
  }

  bool launched() {
    for (const auto& c : host_->calls())
      if (c.starts_with("launch ")) return true;
    return false;
  }

  gsd::test::RouterEnv env_;
  StageSeats seats_ = default_seats();
  std::vector<KitInstallRecord> installs_;
  std::atomic<bool> throw_in_step_{false};
  std::atomic<agents::PermissionLevel> level_{agents::PermissionLevel::Balanced};
  std::mutex trace_mutex_;
  std::vector<Trace> traces_;
};

}  // namespace qb::gsd::test_support
