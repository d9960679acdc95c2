#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/areas.h"
#include "core/command/table.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "history/time_machine/keyframes.h"
#include "history/time_machine/peek_state.h"
#include "projects/design_seed.h"
#include "support/channel_shell.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/env/env.h"
#include "util/json/parse.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::play::peek_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A GET of the target on the loopback port: the status line and the body.
std::pair<std::string, std::string> peek_fetch(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {"refused", ""};
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:" +
                              std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  (void)::write(fd, request.data(), request.size());
  std::string answer;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const std::size_t head_end = answer.find("\r\n\r\n");
  return {answer.substr(0, answer.find("\r\n")),
          head_end == std::string::npos ? "" : answer.substr(head_end + 4)};
}

// The ports the peek's events said were ready, in order.
std::vector<std::uint16_t> ready_ports(const std::vector<std::string>& messages) {
  std::vector<std::uint16_t> out;
  for (const std::string& text : messages) {
    auto v = json::parse(text);
    if (!v || !v->is_object() || v->as_object().at("type").as_string() != "portReady") continue;
    out.push_back(static_cast<std::uint16_t>(
        v->as_object().at("data").as_object().at("port").to_number<int>()));
  }
  return out;
}

// The web starter under git, its dependencies installed offline; a keyframe
// holds an uncommitted edit and an untracked file, both changed afterwards.
// The peek serves the keyframe's files with the real Vite, on the port it
// answers; a second peek closes the first; resume live ends it.
TEST(TimeMachinePeek, TheRealViteServesTheKeyframesFilesAndResumeLiveEndsIt) {
  const auto cache = env::get("QUILLBARK_WEB_STARTER_CACHE");
  if (!cache || cache->empty())
    GTEST_SKIP() << "QUILLBARK_WEB_STARTER_CACHE is not set (scripts/install-web-starter.sh fills it)";
  rt::Runtime runtime(2);
  test::TempDir data;
  test::ScopedEnv data_override("QUILLBARK_LOCAL_DATA_OVERRIDE", data.path().string());
  test::ScopedEnv npm_cache("npm_config_cache", *cache);
  test::ScopedEnv offline("npm_config_offline", "true");
  test::TempDir holder;
  const fs::path project = holder / "game";
  fs::create_directories(project);
  ASSERT_TRUE(projects::seed_web_starter(project));
  fs::copy_file(fs::path(QB_SOURCE_DIR) / "scripts/web-starter/package-lock.json",
                project / "package-lock.json");
  {
    std::ofstream(project / ".gitignore", std::ios::app) << "\nnode_modules\n";
  }
  test::GitRepo repo(project);
  repo.commit_all("starter");
  ASSERT_EQ(std::system(("cd '" + project.string() +
                         "' && npm_config_cache='" + *cache +
                         "' npm ci --offline --no-audit --no-fund > ../npm.log 2>&1")
                            .c_str()),
            0)
      << [&] {
           std::ifstream in(holder / "npm.log");
           return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         }();
  ASSERT_EQ(std::system(("cd '" + project.string() +
                         "' && sh -c \"sed -i 's|<title>[^<]*</title>|<title>At the keyframe</title>|' "
                         "index.html\"")
                            .c_str()),
            0);
  repo.write("public/extra.txt", "from the keyframe\n");

  const fs::path db_path = data / "quillbark.db";
  ASSERT_TRUE(db::migrate_database(db_path));
  db::PoolHandle pool{db::PoolOptions{.path = db_path, .max_connections = 4}};
  ASSERT_TRUE(pool.run_sync([&](db::Connection& c) -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("INSERT INTO projects (id, name, path) VALUES ('p1', 'p1', ?1)"));
    TRY(s.bind(1, project.string()));
    return s.run();
  }));
  time_machine::Picture picture{.width = 8, .height = 6,
                                .rgba = std::vector<std::uint8_t>(8 * 6 * 4, 90)};
  auto row = rt::test::run_within(
      runtime,
      time_machine::pin_keyframe_commit(
          pool, time_machine::CapturePayload{.project_id = "p1", .project_path = project.string()},
          picture),
      40s);
  ASSERT_TRUE(row) << row.error().message();
  repo.write("public/extra.txt", "later\n");
  std::ofstream(project / "index.html", std::ios::app) << "<!-- later -->\n";

  auto registry = std::make_shared<db::PoolRegistry>();
  registry->install(db::kAppDbKey, pool);
  auto state = std::make_shared<time_machine::TimeMachineState>();
  auto shell = std::make_shared<test::ChannelShell>();
  ASSERT_TRUE(shell->managed.put(registry));
  ASSERT_TRUE(shell->managed.put(state));
  cmd::CommandTable table;
  commands::register_time_machine_commands(table);
  const std::string peek_args = R"({"payload":{"keyframe_id":")" + row->id +
                                R"(","project_id":"p1","project_path":")" + project.string() +
                                R"(","framework":"vite"},"events":"__CHANNEL__:)";
  std::vector<std::uint16_t> ports;
  for (std::uint64_t channel : {1u, 2u}) {
    SCOPED_TRACE(channel);
    const test::Answer peeked = test::call_command(
        table, shell, "time_machine_peek_keyframe", peek_args + std::to_string(channel) + "\"}", 60s);
    ASSERT_TRUE(peeked.ok) << peeked.json;
    auto reply = json::parse(peeked.json);
    ASSERT_TRUE(reply && reply->is_object());
    EXPECT_EQ(reply->as_object().at("keyframe_id").as_string(), row->id);
    const auto port = static_cast<std::uint16_t>(reply->as_object().at("peek_port").to_number<int>());
    ports.push_back(port);
    ASSERT_TRUE(shell->wait_for(channel, [](const auto& m) { return !ready_ports(m).empty(); }, 60s));
    EXPECT_EQ(ready_ports(shell->messages(channel)).front(), port);
    const auto [status, page] = peek_fetch(port, "/");
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_NE(page.find("<title>At the keyframe</title>"), std::string::npos) << page;
    EXPECT_EQ(page.find("later"), std::string::npos);
    EXPECT_EQ(peek_fetch(port, "/extra.txt").second, "from the keyframe\n");
    // The project's own folder is untouched by the peek.
    EXPECT_EQ(repo.read("public/extra.txt"), "later\n");
  }
  // The second peek closed the first: its server is gone.
  EXPECT_EQ(peek_fetch(ports[0], "/").first, "refused");
  const fs::path peek_folder = data / "Quillbark" / "peek-worktrees" / "p1";
  EXPECT_TRUE(fs::exists(peek_folder / "index.html"));
  const std::string resume =
      R"({"payload":{"project_path":")" + project.string() + R"("}})";
  for (int round = 0; round < 2; ++round) {
    const test::Answer resumed = test::call_command(table, shell, "time_machine_resume_live", resume, 60s);
    ASSERT_TRUE(resumed.ok) << resumed.json;
    EXPECT_EQ(resumed.json, "null");
  }
  EXPECT_EQ(peek_fetch(ports[1], "/").first, "refused");
  EXPECT_FALSE(fs::exists(peek_folder));
  EXPECT_TRUE(fs::exists(project / "node_modules" / "vite"));
  EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find("peek-worktrees"), std::string::npos);
}

}  // namespace
}  // namespace qb::play::peek_tests
