// Session launch routines with real child processes and real folders.

#include "agents/session_launch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/command/refusal.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/process/line_reader.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::agents {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SessionLaunch, SessionFolderIsCreatedPrivateUnderSessions) {
  qb::test::TempDir dir;
  auto made = session_dir(dir / "data", "0b6c7c6e-4d7c-4a53-9d43-2f1f0d8f6a11");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, dir / "data" / "sessions" / "0b6c7c6e-4d7c-4a53-9d43-2f1f0d8f6a11");
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  // The owner alone has access; the mask leaves out the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_TRUE(
      session_dir(dir / "data", "0b6c7c6e-4d7c-4a53-9d43-2f1f0d8f6a11"));  // existing is fine

  // A file where the folder "sessions" should be.
  qb::test::TempDir other;
  { std::ofstream(other / "sessions") << "x"; }
  // The error names the whole path that was to be made, not the file that stands in its way.
  auto blocked = session_dir(other.path(), "s1");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("create_dir_all " +
                                                    (other / "sessions" / "s1").string() + ": "))
      << blocked.error().message();
}

TEST(SessionLaunch, ShellTurnsAndPrompts) {
  // The flag decides for copilot, while claude is refused with either value.
  EXPECT_FALSE(shell_turn_agent("copilot", false));
  EXPECT_TRUE(shell_turn_agent("copilot", true));
  EXPECT_TRUE(shell_turn_agent("gemini", false));
  EXPECT_TRUE(shell_turn_agent("codex", false));
  EXPECT_TRUE(shell_turn_agent("cursor", true));
  EXPECT_FALSE(shell_turn_agent("claude", true));
  EXPECT_FALSE(shell_turn_agent("claude", false));

  // An accepted prompt comes back untrimmed; the check for blanks doesn't change the text.
  EXPECT_EQ(shell_prompt_check("codex", "  hi \n").value(), "  hi \n");
  for (auto prompt :
       {std::optional<std::string_view>(" \r\n\t"), std::optional<std::string_view>()}) {
    // Whitespace alone and no prompt at all are refused alike, with the agent's name in the text.
    auto refused = shell_prompt_check("gemini", prompt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::ShellEmptyPrompt);
    EXPECT_EQ(cmd::refusal_text(refused.error()),
              "quillbark:shell-empty-prompt: a gemini shell turn needs the user's message");
  }
}

TEST(SessionLaunch, CopilotLaunchCarriesTheTokenOnlyWhenGiven) {
  auto has_token = [](const AcpCommand& c) {
    for (const auto& [name, value] : c.env)
      if (name == "COPILOT_GITHUB_TOKEN") return true;
    return false;
  };
  auto plain = copilot_acp_launch("s1", "");
  EXPECT_FALSE(has_token(plain));
  // Guards the index below: with fewer than two arguments, size() - 2 would wrap round.
  ASSERT_GE(plain.args.size(), 2u);
  EXPECT_EQ(plain.args[plain.args.size() - 2], "--acp");
  EXPECT_EQ(plain.args.back(), "--stdio");
  // An empty token leaves the variable out altogether instead of passing it on empty.
  EXPECT_EQ(plain.env, acp_child_env("s1"));
  auto with = copilot_acp_launch("s1", "ghs_abc");
  // A given token is the one addition and comes last; the size check also keeps back() off an
  // empty list.
  ASSERT_EQ(with.env.size(), plain.env.size() + 1);
  EXPECT_EQ(with.env.back(), EnvPair("COPILOT_GITHUB_TOKEN", "ghs_abc"));
}

TEST(SessionLaunch, StderrTailKeepsTheLast200Characters) {
  std::string tail;
  // 300 characters go in, and the 100 oldest, all of them a, are dropped.
  append_stderr_tail(tail, std::string(100, 'a') + std::string(200, 'b'));
  EXPECT_EQ(tail, std::string(200, 'b'));
  append_stderr_tail(tail, "0123456789");
  // The new text is joined on with a newline: 200 + 1 + 10 is 211, so 11 of the b's go from the
  // front.
  EXPECT_EQ(tail.size(), 200u);
  EXPECT_TRUE(tail.ends_with("\n0123456789"));
  // Characters, not bytes: "é" is two bytes.
  std::string wide;
  std::string line;
  for (int i = 0; i < 250; ++i) line += "é";
  append_stderr_tail(wide, line);
  // 250 characters are cut to 200, which at two bytes each makes 400. A limit in bytes would give
  // 200.
  EXPECT_EQ(wide.size(), 400u);
}

TEST(SessionLaunch, StderrReaderFillsTranscriptAndTail) {
  rt::Runtime rt(2);
  auto transcript = std::make_shared<SharedText>();
  auto tail = std::make_shared<SharedText>();
  rt::test::run_within(
      rt,
      [&]() -> rt::Task<void> {
        auto child = process::Child::spawn(
            process::Command{.program = "/bin/sh",
                             .args = {"-c", "printf 'first\\r\\n\\r\\n\\nsecond line\\n' >&2"}});
        EXPECT_TRUE(child.has_value());
        // Reads to the end of the pipe before the wait, so the child can't block on a full pipe
        // that no one empties.
        co_await read_stderr_lines("s1", child->take_stderr(), transcript, tail);
        (void)co_await child->wait();
      }(),
      20s);
  EXPECT_EQ(transcript->text, "stderr: first\nstderr: second line\n");
  // Carriage returns and blank lines are gone from both texts. The transcript marks and ends each
  // line, while the tail puts newlines between lines, with none at the end.
  EXPECT_EQ(tail->text, "first\nsecond line");
}

// A line that is not UTF-8 reads as U+FFFD and the reader goes on to the
// end of the pipe (a reader that stopped would leave the program blocked on
// a full pipe), and says when it stopped.
TEST(SessionLaunch, StderrReaderReadsPastBytesThatAreNotUtf8) {
  rt::Runtime rt(2);
  auto tail = std::make_shared<SharedText>();
  auto done = std::make_shared<rt::AsyncEvent>();
  rt::test::run_within(
      rt,
      [&]() -> rt::Task<void> {
        // The octal escapes \377 and \376 are bytes that never occur in UTF-8.
        auto child = process::Child::spawn(process::Command{
            .program = "/bin/sh",
            .args = {"-c", "printf 'a\\377b\\nc\\376\\nlast words\\n' >&2"}});
        EXPECT_TRUE(child.has_value());
        // A null transcript is accepted, and the tail is still filled.
        co_await read_stderr_lines("s1", child->take_stderr(), nullptr, tail, done);
        (void)co_await child->wait();
      }(),
      20s);
  // The literal is split since a hex escape takes in every hex digit that follows, and b is one.
  EXPECT_EQ(tail->text, "a\xEF\xBF\xBD" "b\nc\xEF\xBF\xBD\nlast words");
  EXPECT_TRUE(done->is_set());
}

TEST(SessionLaunch, ReapingAFailedLaunchEndsTheWholeGroup) {
  rt::Runtime rt(2);
  qb::test::LogCapture log("warn");
  auto took = rt::test::run_within(
      rt,
      [&]() -> rt::Task<Clock::duration> {
        auto spawned = process::Child::spawn(process::Command{
            .program = "/bin/sh", .args = {"-c", "sleep 300 & echo up; sleep 300"}});
        EXPECT_TRUE(spawned.has_value());
        auto child = std::make_shared<process::Child>(std::move(*spawned));
        process::LineReader out(child->take_stdout());
        // The echo comes after the first sleep is started, so the group has its two processes
        // before it is counted.
        EXPECT_EQ(co_await out.next(), "up");
        auto job = assign_child_to_job(*child);
        EXPECT_TRUE(job.has_value());
        const pid_t pgid = job->pgid();
        EXPECT_GE(process::count_group_processes(pgid), 2);
        const auto start = Clock::now();
        // Named: g++ 12 destroys a temporary written inside a co_await twice.
        ReapHold hold{child, *job};
        co_await reap_failed_launch("reap-s1", std::move(hold));
        const auto took = Clock::now() - start;
        EXPECT_EQ(process::count_group_processes(pgid), 0);
        co_return took;
      }(),
      20s);
  // The sleeps would last 300 s, so a finish within 5 s shows that the group was ended and not
  // waited for.
  EXPECT_LT(took, 5s);
  std::string text = log.text();
  EXPECT_EQ(text.find("reap: the process group still runs"), std::string::npos) << text;
}

TEST(SessionLaunch, TurnAdmissionsNumberAndRetire) {
  // Each admission takes the standing entries as they are when it is installed. "later" is added
  // after the first, so the retired one still has 1 entry while the current one has 2.
  TurnSlot<std::string, int, std::string> slot;
  slot.standing.emplace("rule", 1);
  EXPECT_EQ(install_turn_admission(slot, std::string("first")), 1u);
  slot.standing.emplace("later", 2);
  EXPECT_EQ(install_turn_admission(slot, std::string("second")), 2u);
  // Installing over a current admission retires it; the first install had none to retire, hence
  // one.
  ASSERT_EQ(slot.retired.size(), 1u);
  EXPECT_EQ(slot.retired.back().admission, "first");
  EXPECT_EQ(slot.retired.back().standing.size(), 1u);
  ASSERT_TRUE(slot.current);
  EXPECT_EQ(slot.current->number, 2u);
  EXPECT_EQ(slot.current->standing.size(), 2u);
}

}  // namespace
}  // namespace qb::agents
