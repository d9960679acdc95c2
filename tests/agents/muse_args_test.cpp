/*
 * Pins the full argument list of muse_exec_args: "exec --json" first, then the switches in a fixed
 * order, and the prompt last.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/launch.h"

namespace qb::agents {
namespace {

TEST(MuseExecArgs, EverySwitchInItsPlace) {
  using Args = std::vector<std::string>;
  // keep_session_log is left at its default here, and no --no-session-log appears.
  EXPECT_EQ(muse_exec_args({.prompt = "Fix it", .approval_mode = "never", .read_only = true}),
            (Args{"exec", "--json", "--approval-mode", "never", "--disable-write",
                  "--disable-shell", "Fix it"}));
  // An empty prompt still takes its place as an empty last argument.
  EXPECT_EQ(muse_exec_args({.prompt = "",
                            .approval_mode = "on-request",
                            .read_only = false,
                            .keep_session_log = false,
                            .echo_provider = true}),
            (Args{"exec", "--json", "--no-session-log", "--approval-mode", "on-request",
                  "--provider", "echo", ""}));
}

}  // namespace
}  // namespace qb::agents
