/*
 * Decides whether agent reconciliation is to be held still, answering true only when every check
 * passes. gather_freeze_facts collects the environment texts, the token file and the parent's
 * state, leaving out what it cannot get. reconcile_frozen judges those values without touching the
 * system, so it can be run on made-up facts.
 */
#include "platform/reconcile_freeze.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/data_dirs.h"
#include "util/env/env.h"
#include "util/json/codec.h"
#include "util/text.h"

namespace qb::platform {

namespace {

// In bytes; a larger file is refused whole, not cut.
constexpr std::size_t kTokenFileCap = 64 * 1024;

std::optional<std::string> env_text(std::string_view name) {
  auto value = env::get(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// A small regular file, never through a link.
std::optional<std::string> read_token_file(const std::filesystem::path& path) {
  // O_NOFOLLOW fails on a link as the last path component, and O_NONBLOCK keeps the open from
  // waiting on a pipe without a writer. Type and size are then checked on the open descriptor, so
  // they concern the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) <= kTokenFileCap) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    const ssize_t got = ::read(fd, bytes.data(), bytes.size());
    // A short read, as when the file shrank meanwhile, gives none.
    if (got == st.st_size) text = std::move(bytes);
  }
  ::close(fd);
  return text;
}

// Running: its /proc entry exists and it is not a zombie.
bool process_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  // In "7 (sh) S 1" the ")" is at index 5 and the state at 7, past one space.
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

bool present(const std::optional<std::string>& text) {
  return text && !trim_white_space(*text).empty();
}

}  // namespace

bool reconcile_frozen(const FreezeFacts& facts) {
  if (!present(facts.fake_agent) || !present(facts.freeze_token)) return false;
  if (!facts.token_file || !facts.parent || !facts.parent_running) return false;
  auto file = json::read<FreezeTokenFile>(*facts.token_file);
  if (!file || trim_white_space(file->token).empty()) return false;
  // Trimmed on both sides, so a trailing newline in either token does not matter; case does.
  if (trim_white_space(file->token) != trim_white_space(*facts.freeze_token)) return false;
  return static_cast<pid_t>(file->harness_pid) == *facts.parent;
}

FreezeFacts gather_freeze_facts() {
  FreezeFacts facts;
  facts.fake_agent = env_text("QUILLBARK_FAKE_AGENT");
  facts.freeze_token = env_text("QUILLBARK_UAT_FREEZE_AGENT_RECONCILE");
  if (auto folder = app_local_data_dir())
    facts.token_file = read_token_file(*folder / kFreezeTokenFileName);
  // getppid gives 0 when the parent lies outside our pid namespace; the parent then stays unknown
  // and the answer is false.
  if (const pid_t parent = ::getppid(); parent > 0) {
    facts.parent = parent;
    facts.parent_running = process_running(parent);
  }
  return facts;
}

Result<bool> agent_reconcile_frozen() { return reconcile_frozen(gather_freeze_facts()); }

}  // namespace qb::platform
