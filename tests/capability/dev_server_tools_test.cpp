/*
 * Runs the dev-server tools through the dispatcher and compares their whole JSON answers. The
 * caller's project id leads to a folder in the projects table, and the registry entry for that
 * folder decides the answer. The one test goes from an empty registry to a filled one, so its
 * steps depend on their order.
 */
#include "capability/dev_server_tools.h"

#include <gtest/gtest.h>

#include "capability/capability_fixture.h"
#include "capability/dispatcher.h"
#include "play/dev_server/dev_server.h"
#include "util/json/write.h"

namespace qb::capability {
namespace {

// The agents' dev-server tools through the dispatcher, against a real
// database and the studio's registry of running servers.
class DevServerToolsTest : public test_support::CapabilityFixture {
 protected:
  void SetUp() override {
    // The base SetUp seals managed_ after adding its own entry, so the server registry goes in
    // first. The UPDATE below needs the database and the p1 row that the base creates.
    ASSERT_TRUE(managed_->put(servers_));
    CapabilityFixture::SetUp();
    exec("UPDATE projects SET path = '" + game_.path().string() + "' WHERE id = 'p1'");
  }
  // The autonomous level keeps calls from waiting on a prompt.
  std::string run(const std::string& tool, std::optional<std::string> project = "p1") {
    CapabilityCall call;
    call.args = boost::json::object();
    call.state = state_;
    call.tool = tool;
    call.permission_level = "autonomous";
    call.project_id = std::move(project);
    call.session_key = "session-1";
    return json::to_text(rt::block_on(dispatch_capability_tool(std::move(call))).result, json::KeyOrder::Sorted);
  }
  test::TempDir game_;
  std::shared_ptr<play::DevServerState> servers_ = std::make_shared<play::DevServerState>();
};

TEST_F(DevServerToolsTest, TheToolsAnswerFromTheRegistryOfTheCallersProject) {
  EXPECT_EQ(run("dev_server_status"),
            R"({"framework":null,"ok":true,"port":null,"portResponding":null,"running":false})");
  // Stopping with nothing running counts as success, marked by alreadyDone.
  EXPECT_EQ(run("dev_server_stop"),
            R"({"alreadyDone":true,"framework":null,"ok":true,"port":null,"portResponding":null,"running":false,"settled":true})");
  // The entry has no port, so running turns true while port and portResponding stay null. Its
  // project_path must equal p1's stored path to be found.
  servers_->insert(play::DevServerEntry{.static_site = std::nullopt, .server_id = "static-1",
                                        .framework = "static", .project_path = game_.path(),
                                        .workspace_root = std::nullopt,
                                        .job = std::make_shared<play::ServerJob>(),
                                        .port = std::nullopt});
  EXPECT_EQ(run("dev_server_status"),
            R"({"framework":"static","ok":true,"port":null,"portResponding":null,"running":true})");
  EXPECT_EQ(run("dev_server_start"),
            R"({"alreadyDone":true,"framework":"static","next":"Tell the user to press Play in Quillbark (Preview for an app or a site). Do not run npm run dev.","ok":true,"port":null,"portResponding":null,"running":true,"settled":true})");
  // Another project's folder has no server.
  EXPECT_EQ(run("dev_server_status", "p2"),
            R"({"framework":null,"ok":true,"port":null,"portResponding":null,"running":false})");
  // No projects row has the id zz, so there is no folder to look up.
  EXPECT_EQ(run("dev_server_status", "zz"), R"({"error":"no_project_path","ok":false})");
}

}  // namespace
}  // namespace qb::capability
