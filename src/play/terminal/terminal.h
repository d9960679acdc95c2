#pragma once
// The studio's terminals: the user's shell on a real pseudo-terminal, its
// output streamed to the front end on the channel given at spawn, keyboard
// input written back as bytes. Terminals live in memory only; one that
// ended stays listed until it is killed.
//
// Events on the spawn's channel, in this order: "started" {terminalId, pid},
// "data" {data: bytes as numbers, 1 to 8192 of one read}, at most one
// "error" {message}, at most one "exited" {code: null}.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/command/args.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::platform {
class PtyProcess;
}

namespace qb::play {

inline constexpr std::size_t kTerminalReadBytes = 8192;

struct SpawnArgs {
  std::string project_id;
  std::optional<std::string> shell_path;
  std::string cwd;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
QB_JSON_RECORD(SpawnArgs, field("projectId", &SpawnArgs::project_id),
               field("shellPath", &SpawnArgs::shell_path), field("cwd", &SpawnArgs::cwd),
               field("cols", &SpawnArgs::cols), field("rows", &SpawnArgs::rows))

struct SpawnResult {
  std::string terminal_id;
};
QB_JSON_RECORD(SpawnResult, field("terminalId", &SpawnResult::terminal_id))

// One live terminal; its writes, resizes and the kill go one at a time.
struct TerminalSession {
  std::string terminal_id;
  std::mutex mutex;
  std::unique_ptr<platform::PtyProcess> pty;
  ~TerminalSession();
};

class TerminalMgr {
 public:
  void insert(std::shared_ptr<TerminalSession> session);
  std::shared_ptr<TerminalSession> find(const std::string& id) const;
  std::shared_ptr<TerminalSession> remove(const std::string& id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TerminalSession>, std::less<>> sessions_;
};

// The shell a spawn starts: a name of the allow-list (bash, sh, zsh, fish,
// pwsh; any letter case) that `shells_file` lists, else the user's login
// shell when listed there, else /bin/sh. The name shown and the program.
struct ShellChoice {
  std::string name;
  std::filesystem::path program;
};
ShellChoice choose_shell(const std::optional<std::string>& shell_path,
                         const std::filesystem::path& shells_file = "/etc/shells");

// The shell's environment: this program's, with the fresh PATH and the
// terminal's TERM and COLORTERM.
std::vector<std::string> terminal_environment();

using Mgr = cmd::State<TerminalMgr>;

rt::Task<Result<SpawnResult>> terminal_spawn(Mgr mgr, SpawnArgs args, cmd::Channel events);
rt::Task<Result<void>> terminal_write(Mgr mgr, std::string terminal_id,
                                      std::vector<std::uint8_t> data);
rt::Task<Result<void>> terminal_resize(Mgr mgr, std::string terminal_id, std::uint16_t cols,
                                       std::uint16_t rows);
rt::Task<Result<void>> terminal_kill(Mgr mgr, std::string terminal_id);

}  // namespace qb::play
