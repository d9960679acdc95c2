#pragma once
// Shared by the capability tests: a real migrated database holding projects
// p1 ("One", /tmp/qb-one) and p2 ("Two", /tmp/qb-two), reached through the
// application's pool registry, a capability state whose application handle
// sees it, and a prompt host that records every prompt and settlement and
// answers each prompt as the test says.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capability/capability_state.h"
#include "capability/prompts.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::capability::test_support {

class RecordingHost final : public CapabilityHost {
 public:
  // Called with each shown prompt; may deliver a decision at once.
  std::function<void(const PromptSpec&)> on_prompt;
  bool shows = true;

  bool emit_prompt(const PromptSpec& spec) override {
    {
      std::lock_guard lock(mutex_);
      prompts_.push_back(spec);
    }
    if (shows && on_prompt) on_prompt(spec);
    return shows;
  }
  void settle(std::string_view prompt_id, std::string_view outcome) override {
    std::lock_guard lock(mutex_);
    settled_.emplace_back(prompt_id, outcome);
  }
  std::vector<PromptSpec> prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  std::vector<std::pair<std::string, std::string>> settled() const {
    std::lock_guard lock(mutex_);
    return settled_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PromptSpec> prompts_;
  std::vector<std::pair<std::string, std::string>> settled_;
};

class CapabilityFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    exec(
        "INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/qb-one'), "
        "('p2', 'Two', '/tmp/qb-two')");
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(managed_->put(registry_));
    managed_->seal();
    state_->app_handle.set(managed_);
    state_->app.set(host_);
    host_->on_prompt = [this](const PromptSpec& spec) {
      if (decision_) {
        ASSERT_TRUE(deliver_capability_decision(*state_, spec.prompt_id, *decision_));
      }
    };
  }

  void exec(const std::string& sql) {
    auto done = pool_.run_sync([&](db::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  std::string text(const std::string& sql) {
    auto value = pool_.run_sync([&](db::Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) return std::string("<no row>");
      std::string out;
      for (int i = 0; i < s.column_count(); ++i) {
        if (i) out += "|";
        out += s.column_is_null(i) ? "NULL" : s.column_text(i);
      }
      return out;
    });
    EXPECT_TRUE(value) << sql;
    return value.value_or("");
  }
  // The project's level and night flag.
  void level(const std::string& project, const std::string& level, int night = 0) {
    exec("INSERT INTO project_state (project_id, permission_level, night_mode) VALUES ('" +
         project + "', '" + level + "', " + std::to_string(night) +
         ") ON CONFLICT (project_id) DO UPDATE SET permission_level = excluded.permission_level, "
         "night_mode = excluded.night_mode");
  }

  rt::Runtime rt_{2};
  test::TempDir tmp_;
  std::filesystem::path path_ = tmp_ / "quillbark.db";
  db::PoolHandle pool_{db::PoolOptions{.path = path_}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> managed_ = std::make_shared<ManagedState>();
  std::shared_ptr<CapabilityState> state_ = std::make_shared<CapabilityState>();
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  // The answer the host gives every prompt; none leaves prompts waiting.
  std::optional<std::string> decision_;
};

}  // namespace qb::capability::test_support
