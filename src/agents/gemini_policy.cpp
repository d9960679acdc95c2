/*
 * Chooses the Gemini policy text for a role, writes it into the session's folder, and reads which
 * transport the settings ask for. write_gemini_policy takes the text from gemini_policy_for and
 * returns the path to pass on; read_gemini_transport parses the store file and leaves the
 * judgement to gemini_transport. Neither reports an error to its caller: a failed write gives no
 * path, and a store that cannot be read gives stream-json. No state is kept between calls.
 */
#include "agents/gemini_policy.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "agents/session_launch.h"
#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/error.h"
#include "util/json/parse.h"
#include "util/text.h"

namespace qb::agents {
namespace fs = std::filesystem;

// clang-format off
const std::string_view kReadOnlyGeminiPolicy = R"qb(# Quillbark read-only role-turn policy (debug role-turn-handoff-dead Round 3).
# Hard-deny every file-mutating + shell tool so a read-only role (Lead/Reviewer/
# Researcher) cannot modify the working tree, in ANY approval mode.
[[rule]]
toolName = ["write_file", "replace"]
decision = "deny"
priority = 900
denyMessage = "Read-only role: editing files is not permitted. Plan and delegate; do not implement."

[[rule]]
toolName = "run_shell_command"
decision = "deny"
priority = 900
denyMessage = "Read-only role: running shell commands is not permitted."

# debug lead-autonomy-handoff-label (Issue B) — hard-deny gemini-cli's NATIVE
# agentic tools for a read-only role. In Quillbark's headless role-turn there is
# NO interactive user and NO gemini-native sub-agent, so enter_plan_mode /
# exit_plan_mode (which request plan approval) and ask_user produce a DEAD prompt,
# and activate_skill self-orchestration just flails. The Lead must emit a plan as
# plain text and END its turn; Quillbark's lead_plan handoff routes it to the
# Coder. Tool names verified against the gemini-cli v0.39.1 base-declarations tool
# registry (enter_plan_mode / exit_plan_mode / ask_user / activate_skill). NOTE:
# gemini-cli 0.72 also registers a real "invoke_agent" tool that starts a
# sub-agent, so it is denied by name here as well. `modes` is
# omitted so the deny applies in ALL approval modes (mirrors the write-deny rules).
[[rule]]
toolName = ["enter_plan_mode", "exit_plan_mode", "ask_user", "activate_skill", "invoke_agent"]
decision = "deny"
priority = 900
denyMessage = "Read-only role: do not enter/exit plan mode, ask the user, activate skills, or invoke sub-agents. Write your plan as plain text and end your turn; Quillbark routes it to the Coder."
)qb";
// A raw string: the # lines are part of the text written to the policy file, so editing them
// changes what a session gets on disk. Notes meant for the C++ code alone belong outside the
// literal.
const std::string_view kWritableGeminiPolicy = R"qb(# Quillbark writable role-turn policy (debug gemini-coder-cannot-run-shell).
# A writable Gemini role (Coder/Tester) spawns `--approval-mode auto_edit`,
# which auto-approves EDIT tools but PROMPTS for run_shell_command; in headless
# `-p` mode that prompt is treated as a DENY, so tests never run. This ALLOWS
# the writable role's three needed tools so they AUTO-RUN (decision = "allow"
# = "execute automatically"). Scoped to the child cwd = the project folder
# (parity with writable Claude/Codex). NOT yolo. `modes` omitted so the allow
# applies in every approval mode. Priority 800 (high, but below the read-only
# deny's 900 so deny always wins if the two ever met).
[[rule]]
toolName = ["run_shell_command", "write_file", "replace"]
decision = "allow"
priority = 800
)qb";
// Differs from the writable policy in its rule by leaving run_shell_command out of the allowed
// tools. It shares that policy's file name and label, so the label in a warning does not tell the
// two apart.
const std::string_view kCarefulWritableGeminiPolicy = R"qb(# Quillbark writable role-turn policy for a careful project.
# A writable Gemini role (Coder/Tester) spawns `--approval-mode auto_edit`,
# which auto-approves EDIT tools. On a careful project run_shell_command is
# NOT allowed here: every shell command stays behind Quillbark's permission
# gate, and headless `-p` mode treats the unanswered prompt as a DENY.
# `modes` omitted so the allow applies in every approval mode. Priority 800.
[[rule]]
toolName = ["write_file", "replace"]
decision = "allow"
priority = 800
)qb";
// clang-format on

namespace {

constexpr std::string_view kTarget = "quillbark::agents::policy";

// Makes the level comparison forgiving: " Balanced\n" becomes "balanced". Text of white space
// alone becomes empty.
std::string lowered_trimmed(std::string_view text) {
  // The cast matters because std::isspace is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Result<void> write_whole(const fs::path& file, std::string_view text) {
  // trunc drops what an earlier launch of the session wrote; binary keeps the line ends as they
  // are in the constants on each platform.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closed by hand so that a failure while flushing, such as a full disk, shows in the stream
  // state tested next. Left to the destructor, it would go unnoticed and the caller would get the
  // path of an incomplete file.
  if (out) out.close();
  if (!out)
    return fail(ErrorKind::Io, fmt::format("write {}: {}", file.string(), errno_text(errno)));
  return {};
}

}  // namespace

// The views in the result point at constants with static lifetime, so the caller may keep them.
GeminiPolicy gemini_policy_for(bool read_only, std::string_view permission_level) {
  // Decided before the level is looked at, so a read-only role at "autonomous" still gets the deny
  // rules.
  if (read_only) return {kReadOnlyPolicyFile, "read-only", kReadOnlyGeminiPolicy};
  const std::string level = lowered_trimmed(permission_level);
  // Whole words are compared after trimming and lowering: " Autonomous" matches, "auto" does not
  // and falls through to the careful policy, which leaves the shell out.
  if (level == "balanced" || level == "autonomous")
    return {kWritablePolicyFile, "writable", kWritableGeminiPolicy};
  return {kWritablePolicyFile, "writable", kCarefulWritableGeminiPolicy};
}

std::optional<fs::path> write_gemini_policy(std::string_view session_id, bool read_only,
                                            std::string_view permission_level,
                                            const std::optional<fs::path>& local_data_dir) {
  // Chosen before the folder is resolved so that both warnings below can name the policy that was
  // not applied.
  const GeminiPolicy policy = gemini_policy_for(read_only, permission_level);
  auto dir = local_data_dir ? session_dir(*local_data_dir, session_id) : session_dir(session_id);
  if (!dir) {
    QB_WARN(kTarget, "gemini policy dir resolve failed; spawning without --policy",
            {"session_id", session_id}, {"error", dir.error().message()}, {"policy", policy.label});
    return std::nullopt;
  }
  // The two kinds of role use different file names. A session that changes from writable to
  // read-only therefore keeps the old file beside the new one, and the returned path says which
  // applies.
  fs::path file = *dir / policy.file_name;
  if (auto written = write_whole(file, policy.content); !written) {
    QB_WARN(kTarget, "gemini policy write failed; spawning without --policy",
            {"session_id", session_id}, {"error", written.error().message()},
            {"policy", policy.label});
    return std::nullopt;
  }
  return file;
}

GeminiTransport gemini_transport(const boost::json::value* agent_auth_transport) {
  if (agent_auth_transport == nullptr || !agent_auth_transport->is_object())
    return GeminiTransport::StreamJson;
  const auto& object = agent_auth_transport->as_object();
  auto it = object.find("gemini");
  // The kind is tested before as_string, which throws on anything but a string. A value such as
  // {"gemini": true} thus ends as stream-json.
  if (it != object.end() && it->value().is_string() && it->value().as_string() == "acp")
    return GeminiTransport::Acp;
  return GeminiTransport::StreamJson;
}

// Reads the file anew on each call, so a changed setting applies from the next call on.
GeminiTransport read_gemini_transport(const fs::path& store_file) {
  std::ifstream in(store_file, std::ios::binary);
  if (!in) return GeminiTransport::StreamJson;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed || !parsed->is_object()) return GeminiTransport::StreamJson;
  // One flat key that contains a dot, not a path into nested objects: {"agentAuth.transport":
  // {"gemini": "acp"}} gives Acp, while {"agentAuth": {"transport": ...}} is not found.
  auto it = parsed->as_object().find("agentAuth.transport");
  if (it == parsed->as_object().end()) return GeminiTransport::StreamJson;
  // The pointer leads into parsed, which lives until this call has returned.
  return gemini_transport(&it->value());
}

}  // namespace qb::agents
