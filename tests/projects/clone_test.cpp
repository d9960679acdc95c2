#include "projects/clone.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/project_files/planning_folder.h"
#include "projects_command_fixture.h"
#include "support/eventually.h"
#include "support/git_https_server.h"
#include "support/git_repo.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/scripted_http_server.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/uuid.h"

namespace qb::projects {
namespace {

namespace fs = std::filesystem;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string clone_json_text(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// Clones against repositories in the test's own folder: the private HOME's git
// configuration maps the web hosts the commands allow onto file:// addresses
// (and one onto a loopback server that never answers), so the commands keep
// their own host rules and nothing leaves the machine.
class CloneTest : public test_support::ProjectsCommandFixture {
 protected:
  void SetUp() override {
    ProjectsCommandFixture::SetUp();
    fs::create_directories(remotes_);
    std::ofstream config(home_ / ".gitconfig");
    for (const char* host : {"github.com", "gitlab.com", "www.gitlab.com", "git.sr.ht"})
      config << fmt::format("[url \"file://{}/{}/\"]\n\tinsteadOf = https://{}/\n",
                            remotes_.string(), host, host);
    // Git compares the prefix byte for byte; the host as a user may type it.
    config << fmt::format("[url \"file://{}/github.com/\"]\n\tinsteadOf = https://GitHub.com/\n",
                          remotes_.string());
    config << fmt::format("[url \"{}/\"]\n\tinsteadOf = https://hang.example/\n", hang_.url());
    // The longer prefix wins: one allowed remix address that never answers.
    config << fmt::format("[url \"{}/\"]\n\tinsteadOf = https://git.sr.ht/~hang/\n", hang_.url());
  }

  // An upstream repository at https://{host}/{path} with `commits` commits.
  test::GitRepo& upstream(const std::string& host, const std::string& path, int commits = 3) {
    auto& repo = repos_.emplace_back(std::make_unique<test::GitRepo>(remotes_ / host / path));
    for (int i = 0; i < commits; ++i) {
      repo->write("notes.txt", fmt::format("revision {}\n", i));
      repo->commit_all(fmt::format("commit {}", i));
    }
    return *repo;
  }

  std::string clone_args(std::string_view url, const fs::path& dest, std::string_view extra = "") {
    return fmt::format(R"({{"payload":{{"gitUrl":{},"destination":{},"name":"Moon Miner"{}}}}})",
                       clone_json_text(url), clone_json_text(dest.string()), extra);
  }
  std::string template_args(std::string_view url, const fs::path& dest,
                            std::string_view extra = "") {
    return fmt::format(
        R"({{"payload":{{"templateId":"t1","templateName":"Space \"Rock\"","gitSourceUrl":{},"destination":{}{}}}}})",
        clone_json_text(url), clone_json_text(dest.string()), extra);
  }
  std::int64_t rows_everywhere() {
    return count(
        "SELECT (SELECT count(*) FROM projects) + (SELECT count(*) FROM recent_paths) + "
        "(SELECT count(*) FROM conversations) + (SELECT count(*) FROM messages) + "
        "(SELECT count(*) FROM project_state)");
  }
  std::string history_length(const fs::path& folder) {
    return test::run_git_in(folder, {"rev-list", "--count", "HEAD"}).out;
  }

  fs::path home_ = dir_ / "home";
  fs::path remotes_ = dir_ / "remotes";
  fs::path work_ = dir_ / "work";
  test::ScopedEnv home_env_{"HOME", (fs::create_directories(dir_ / "home"), home_.string())};
  test::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", (dir_ / "home" / ".config").string()};
  test::ScopedEnv global_env_{"GIT_CONFIG_GLOBAL", std::nullopt};
  test::ScopedEnv system_env_{"GIT_CONFIG_NOSYSTEM", "1"};
  test::ScriptedHttpServer hang_{{}, /*hold_open=*/true};
  std::vector<std::unique_ptr<test::GitRepo>> repos_;
};

TEST_F(CloneTest, AGitUrlBecomesAShallowProjectWithTheDefaults) {
  upstream("github.com", "acme/moon.git");
  const fs::path dest = work_ / "deep" / "moon";
  auto reply = json::parse(ok_of("project_clone_git",
                                 clone_args("https://github.com/acme/moon.git", dest)));
  auto ids = json::from_value<CreateResult>(reply.value());
  ASSERT_TRUE(ids);
  EXPECT_EQ(history_length(dest), "1");
  EXPECT_EQ(read_whole(dest / "notes.txt"), "revision 2\n");
  EXPECT_EQ(text("SELECT path || '|' || name || '|' || default_agent_id || '|' || quality_tier || "
                 "'|' || deploy_mode || '|' || auth_mode || '|' || project_kind FROM projects "
                 "WHERE id = '" + ids->project_id + "'"),
            dest.string() + "|Moon Miner|claude|standard|local|unspecified|web");
  EXPECT_EQ(text("SELECT agent_id FROM conversations WHERE id = '" + ids->conversation_id + "'"),
            "claude");
  EXPECT_EQ(
      text("SELECT agent_event_json FROM messages"),
      R"({"type":"assistantDelta","data":{"text":"Cloned the repository into your workspace. The team starts from its current state.","agentId":"claude"}})");
  EXPECT_EQ(text("SELECT project_id FROM recent_paths"), ids->project_id);
}

TEST_F(CloneTest, RefusalsComeBeforeAnythingIsWritten) {
  upstream("github.com", "acme/moon");
  test::GitRepo empty(remotes_ / "github.com" / "acme" / "empty");
  const fs::path full = work_ / "full";
  fs::create_directories(full);
  std::ofstream(full / "mine.txt") << "keep\n";
  const fs::path dest = work_ / "fresh";
  struct Case {
    std::string url;
    fs::path dest;
    std::string extra;
    std::string refusal;
  };
  const Case cases[] = {
      {"http://github.com/acme/moon", dest, "", "url must use https"},
      {"git@github.com:acme/moon.git", dest, "", "invalid url"},
      {"github.com/acme/moon", dest, "", "invalid url"},
      {"https:///acme/moon", dest, "", "url has no host"},
      {"https://me:secret@github.com/acme/moon", dest, "", "url has user information"},
      {"https://github.com/acme/my%20moon", dest, "", "url path contains disallowed characters"},
      {"https://github.com/acme/moon", "", "", "invalid destination: empty"},
      {"https://github.com/acme/moon", work_ / ".." / "x", "",
       "invalid destination: parent-dir component"},
      {"https://github.com/acme/moon", dest, R"(,"defaultAgentId":"robot")",
       "invalid agent_id 'robot': not a known agent (see events::AgentId)"},
      {"https://github.com/acme/empty", dest, "",
       "repository not reachable: https://github.com/acme/empty"},
      {"https://github.com/acme/missing", dest, "",
       "repository not reachable: https://github.com/acme/missing"},
      {"https://github.com/acme/moon", full, "",
       "git clone failed: destination path '" + full.string() +
           "' already exists and is not an empty directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of("project_clone_git", clone_args(c.url, c.dest, c.extra)), c.refusal)
        << c.url;
    EXPECT_FALSE(fs::exists(dest)) << c.url;
  }
  EXPECT_EQ(rows_everywhere(), 0);
  EXPECT_EQ(read_whole(full / "mine.txt"), "keep\n");
  EXPECT_TRUE(hang_.requests().empty());
}

TEST_F(CloneTest, AServerThatNeverAnswersEndsAtTheLimitWithNoGitLeft) {
  // Every child git starts carries this marker in its environment.
  const std::string marker = new_uuid_v4();
  test::ScopedEnv mark{"QUILLBARK_SESSION_ID", marker};
  CloneGitRequest request{.git_url = "https://hang.example/acme/moon",
                          .destination = (work_ / "moon").string(),
                          .name = "Moon",
                          .default_agent_id = std::nullopt};
  auto got = rt::block_on(clone_git_project(
      registry_, request, CloneLimits{.ls_remote = std::chrono::milliseconds(400)}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "repository not reachable: https://hang.example/acme/moon");
  EXPECT_FALSE(hang_.requests().empty());
  // The group was killed; a killed process leaves the table once the kernel has
  // ended it. The server still holds its connection, so only the kill ends them.
  EXPECT_TRUE(test::eventually([&] { return !test::marked_process_alive(marker); }));
  EXPECT_FALSE(fs::exists(work_ / "moon"));
  EXPECT_EQ(rows_everywhere(), 0);
}

TEST_F(CloneTest, ACloneThatNeverEndsIsEndedAtItsOwnLimit) {
  // A remix runs no reachability test first, so the clone itself meets the
  // silent server.
  const std::string marker = new_uuid_v4();
  test::ScopedEnv mark{"QUILLBARK_SESSION_ID", marker};
  auto got = rt::block_on(remix_listing(dir_ / "Documents", "moon", "https://git.sr.ht/~hang/moon",
                                        CloneLimits{.ls_remote = std::chrono::minutes(10),
                                                    .clone = std::chrono::seconds(1)}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "git clone failed: git subprocess exceeded 1s and was terminated");
  EXPECT_FALSE(hang_.requests().empty());
  EXPECT_TRUE(test::eventually([&] { return !test::marked_process_alive(marker); }));
  EXPECT_EQ(rows_everywhere(), 0);
}

TEST_F(CloneTest, BothCommandsCloneOverHttpsAndAPrivateRepositoryFailsWithoutAPrompt) {
  // A real smart-HTTP server behind TLS: the allowed host's "tls/" prefix is
  // mapped onto it, and its own certificate is trusted through the private
  // configuration only.
  test::GitHttpsServer server;
  {
    std::ofstream config(home_ / ".gitconfig", std::ios::app);
    config << fmt::format("[url \"{}/\"]\n\tinsteadOf = https://github.com/tls/\n", server.base());
    config << fmt::format("[http]\n\tsslCAInfo = {}\n", server.ca_file());
  }
  // The variable outranks the configuration.
  test::ScopedEnv ca_env{"GIT_SSL_CAINFO", std::nullopt};
  // A desktop session's password helper would open a window: it must never run.
  const fs::path asked = dir_ / "asked";
  const fs::path askpass = dir_ / "askpass.sh";
  std::ofstream(askpass) << "#!/bin/sh\necho \"$1\" >> '" << asked.string() << "'\nexit 1\n";
  fs::permissions(askpass, fs::perms::owner_all);
  test::ScopedEnv git_askpass{"GIT_ASKPASS", askpass.string()};
  test::ScopedEnv ssh_askpass{"SSH_ASKPASS", askpass.string()};

  auto& seed = upstream("seed", "moon", 3);
  server.add_repo("acme/moon", /*is_private=*/false);
  server.add_repo("acme/secret", /*is_private=*/true);
  for (const char* name : {"acme/moon", "acme/secret"})
    seed.git({"push", "-q", server.repo_dir(name).string(), "HEAD:refs/heads/main"});

  std::int64_t projects = 0;
  for (const std::string command : {"project_clone_git", "template_clone"}) {
    SCOPED_TRACE(command);
    const fs::path dest = work_ / command;
    const auto args = [&](std::string_view url) {
      return command == "template_clone" ? template_args(url, dest) : clone_args(url, dest);
    };
    server.clear_log();
    const std::int64_t rows = rows_everywhere();
    const std::string secret_url = "https://github.com/tls/acme/secret.git";
    EXPECT_EQ(error_of(command, args(secret_url)),
              "repository not reachable: " + secret_url);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(rows_everywhere(), rows);
    const auto refused = server.log_lines();
    ASSERT_FALSE(refused.empty());
    for (const auto& line : refused)
      EXPECT_TRUE(line.starts_with("GET /acme/secret.git/info/refs") && line.ends_with("auth=no 401"))
          << line;

    ok_of(command, args("https://github.com/tls/acme/moon.git"));
    ++projects;
    EXPECT_EQ(history_length(dest), "1");
    EXPECT_EQ(read_whole(dest / "notes.txt"), "revision 2\n");
    EXPECT_EQ(count("SELECT count(*) FROM projects WHERE path = '" + dest.string() + "'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM projects"), projects);
    bool fetched = false;
    for (const auto& line : server.log_lines())
      fetched = fetched || line.starts_with("POST /acme/moon.git/git-upload-pack");
    EXPECT_TRUE(fetched);
  }
  EXPECT_FALSE(fs::exists(asked)) << read_whole(asked);
}

TEST_F(CloneTest, ALinkInAClonedRepositoryIsNeverWrittenThrough) {
  const fs::path outside = dir_ / "bashrc";
  std::ofstream(outside) << "export PS1=mine\n";
  auto& repo = upstream("github.com", "acme/linked", 1);
  fs::create_symlink(outside, repo / "AGENTS.md");
  repo.commit_all("a link");
  const fs::path dest = work_ / "linked";
  ok_of("project_clone_git", clone_args("https://github.com/acme/linked", dest));
  ASSERT_TRUE(fs::is_symlink(dest / "AGENTS.md"));

  write_planning_artifact(dest, "plan.md", "# Plan\n");
  write_agent_instruction_pointer(dest);
  EXPECT_EQ(read_whole(outside), "export PS1=mine\n");
  EXPECT_TRUE(fs::is_symlink(dest / "AGENTS.md"));
}

TEST_F(CloneTest, ATemplateChecksItsHostAndCarriesItsStoryBack) {
  upstream("github.com", "acme/rock");
  upstream("gitlab.com", "acme/rock");
  struct Refusal {
    std::string url;
    std::string extra;
    std::string refusal;
  };
  const fs::path dest = work_ / "rock";
  const Refusal refusals[] = {
      {"https://www.github.com/acme/rock", "", "not allowlisted"},
      {"https://example.com/acme/my%20rock", "", "not allowlisted"},
      {"http://github.com/acme/rock", "", "url must use https"},
      {"https://github.com/acme/my%20rock", "", "url path contains disallowed characters"},
      {"https://github.com/acme/rock", R"(,"defaultAgentId":"copilot")",
       R"(invalid agent_id 'copilot': must be one of ["claude", "codex", "gemini", "local"])"},
      {"https://github.com/acme/rock", R"(,"projectKind":"mobile")",
       R"(invalid project_kind 'mobile': must be one of ["web", "unreal", "other"])"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(error_of("template_clone", template_args(r.url, dest, r.extra)), r.refusal) << r.url;
  // The URL is judged before an empty destination.
  EXPECT_EQ(error_of("template_clone", template_args("http://github.com/acme/rock", "")),
            "url must use https");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(rows_everywhere(), 0);

  // Without a story the reply's is null; cards keep only the keys they had.
  auto plain = json::parse(ok_of("template_clone",
                                 template_args("https://GitHub.com/acme/rock", work_ / "a")));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->as_object().at("story").is_null());
  auto told = json::parse(ok_of(
      "template_clone",
      template_args("https://gitlab.com/acme/rock", work_ / "b",
                    R"(,"projectKind":"unreal","story":[{"title":"Start","body":"Read me"},)"
                    R"({"title":"Loop","body":"Here","file":"src/loop.ts","cta":"Open"}])")));
  ASSERT_TRUE(told);
  EXPECT_EQ(json::to_text(told->as_object().at("story")),
            R"([{"title":"Start","body":"Read me"},{"title":"Loop","body":"Here","file":"src/loop.ts","cta":"Open"}])");
  EXPECT_EQ(history_length(work_ / "b"), "1");
  EXPECT_EQ(text("SELECT name || '|' || coalesce(template, '<null>') || '|' || quality_tier || "
                 "'|' || deploy_mode || '|' || auth_mode || '|' || group_concat(project_kind) "
                 "FROM (SELECT * FROM projects ORDER BY project_kind)"),
            R"(Space "Rock"|<null>|standard|local|unspecified|unreal,web)");
  auto event = json::parse(text("SELECT agent_event_json FROM messages LIMIT 1"));
  ASSERT_TRUE(event);
  EXPECT_EQ(std::string(event->as_object().at("data").as_object().at("text").as_string()),
            "Welcome to your new Space \"Rock\" project. I'll walk you through the codebase one "
            "card at a time — open the walkthrough card to start.");
}

TEST_F(CloneTest, ARemixIsAShallowFolderUnderTheRemixRootAndNothingIsRegistered) {
  upstream("www.gitlab.com", "acme/rock.git");
  const fs::path base = dir_ / "Documents";
  auto folder = rt::block_on(
      remix_listing(base, "listing_1", "https://www.gitlab.com/acme/rock.git", CloneLimits{}));
  ASSERT_TRUE(folder) << folder.error().message();
  const fs::path made(*folder);
  EXPECT_EQ(made.parent_path(), base / "Quillbark-Remixes");
  EXPECT_TRUE(std::regex_match(made.filename().string(), std::regex("rock-\\d{8}-\\d{6}")))
      << *folder;
  EXPECT_EQ(history_length(made), "1");
  EXPECT_EQ(rows_everywhere(), 0);

  struct Refusal {
    std::string id;
    std::string url;
    std::string refusal;
  };
  const Refusal refusals[] = {
      {std::string(65, 'a'), "https://example.com/acme/rock", "host not in allow-list"},
      {std::string(65, 'a'), "https://github.com/acme/rock", "invalid listing id"},
      {"", "https://github.com/acme/rock", "invalid listing id"},
      {"a.b", "https://github.com/acme/rock", "listing id has disallowed characters"},
      {"ok", "https://github.com/acme/my%20rock", "url path contains disallowed characters"},
  };
  const fs::path other = dir_ / "other";
  for (const auto& r : refusals) {
    auto got = rt::block_on(remix_listing(other, r.id, r.url, CloneLimits{}));
    ASSERT_FALSE(got) << r.url;
    EXPECT_EQ(got.error().message(), r.refusal) << r.url;
  }
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(error_of("discover_remix",
                     R"({"listingId":"x","cloneUrl":"https://example.com/acme/rock"})"),
            "host not in allow-list");
}

TEST(RemixFolderName, TakesTheRepositoryNameElseTheListingId) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 20;
  local.tm_hour = 3;
  local.tm_min = 4;
  local.tm_sec = 5;
  local.tm_isdst = -1;
  const auto now = std::chrono::system_clock::from_time_t(std::mktime(&local));
  const std::pair<const char*, const char*> cases[] = {
      {"https://github.com/acme/rock.git", "rock-20261220-030405"},
      {"https://github.com/acme/rock.git.git", "rock-20261220-030405"},
      {"https://github.com/acme/rock", "rock-20261220-030405"},
      {"https://github.com/acme/", "L1-20261220-030405"},
      {"https://github.com/", "L1-20261220-030405"},
      {"https://github.com", "L1-20261220-030405"},
      {"https://github.com/acme/.git", "-20261220-030405"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(remix_folder_name(url, "L1", now), name) << url;
}

}  // namespace
}  // namespace qb::projects
