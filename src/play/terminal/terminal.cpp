/*
 * Runs shells in pseudo-terminals and connects them to the front end. terminal_spawn picks a
 * shell, starts it, reports "started" and hands its output to a detached thread, which sends it as
 * JSON events until reading or sending fails or the output ends. Write, resize and kill look the
 * session up by id in TerminalMgr and then take the session's own mutex, so the manager's mutex is
 * held only for the lookup. Shared pointers keep a session alive for an operation that found it
 * before it was removed.
 */
#include "play/terminal/terminal.h"

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string_view>
#include <thread>

#include "agents/child_env.h"
#include "agents/cli_tools/runner.h"
#include "log/log.h"
#include "platform/pty.h"
#include "util/env/env.h"
#include "util/json/write.h"
#include "util/text.h"
#include "util/uuid.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::play {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSpawnTarget = "quillbark_lib::terminal::spawn";
constexpr std::string_view kWriteTarget = "quillbark_lib::terminal::write";
constexpr std::string_view kResizeTarget = "quillbark_lib::terminal::resize";
constexpr std::string_view kKillTarget = "quillbark_lib::terminal::kill";
constexpr std::array<std::string_view, 5> kAllowedShells = {"bash", "sh", "zsh", "fish", "pwsh"};

// Opens and closes both objects itself, so `data` must write only the members of the inner one.
std::string event_json(std::string_view event, const std::function<void(json::Writer&)>& data) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("event");
  w.string(event);
  w.key("data");
  w.begin_object();
  data(w);
  w.end_object();
  w.end_object();
  return out;
}

// Bytes go out as numbers because a read can end in the middle of a UTF-8 character and JSON text
// could not carry the halves: "hi" becomes {"event":"data","data":{"data":[104,105]}}.
std::string data_event(std::string_view bytes) {
  return event_json("data", [&](json::Writer& w) {
    w.key("data");
    w.begin_array();
    // Going through unsigned char matters where char is signed: byte 0xC3 would otherwise widen
    // from -61 to a huge number instead of 195.
    for (const char c : bytes) w.number(static_cast<std::uint64_t>(static_cast<unsigned char>(c)));
    w.end_array();
  });
}

std::string exited_event() {
  return event_json("exited", [](json::Writer& w) {
    w.key("code");
    w.null();
  });
}

// The lines of the shells file naming an existing program.
std::vector<fs::path> listed_shells(const fs::path& shells_file) {
  // Comments and blank lines drop out because an entry must begin with a slash. A file that cannot
  // be opened gives an empty list, which sends choose_shell to its last resort.
  std::vector<fs::path> shells;
  std::ifstream in(shells_file);
  for (std::string line; std::getline(in, line);) {
    const std::string_view text = trim_white_space(line);
    if (text.empty() || text.front() != '/') continue;
    if (::access(std::string(text).c_str(), X_OK) == 0) shells.emplace_back(text);
  }
  return shells;
}

// Blocks in read, hence a thread of its own. An error sends "error" and then "exited", and the end
// of output sends "exited" alone. A failed data send ends the loop without a further event, as the
// channel no longer takes any.
void read_pump(std::shared_ptr<platform::PtyReader> reader, cmd::Channel events, std::string id) {
  std::array<char, kTerminalReadBytes> buffer{};
  for (;;) {
    auto got = reader->read(buffer);
    if (!got) {
      (void)events.try_send_json(event_json("error", [&](json::Writer& w) {
        w.key("message");
        w.string("read: " + got.error().message());
      }));
      (void)events.try_send_json(exited_event());
      break;
    }
    if (*got == 0) {
      (void)events.try_send_json(exited_event());
      break;
    }
    if (!events.try_send_json(data_event(std::string_view(buffer.data(), *got)))) break;
  }
  QB_DEBUG(kSpawnTarget, "read pump exited", {"terminal_id", id});
}

}  // namespace

TerminalSession::~TerminalSession() = default;

void TerminalMgr::insert(std::shared_ptr<TerminalSession> session) {
  std::lock_guard lock(mutex_);
  // Copied before the session pointer is moved into the map, as the key comes from the session
  // itself.
  std::string id = session->terminal_id;
  sessions_.insert_or_assign(std::move(id), std::move(session));
}

std::shared_ptr<TerminalSession> TerminalMgr::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}

// Hands the map's share to the caller, so the session is not destroyed while the manager's mutex
// is held.
std::shared_ptr<TerminalSession> TerminalMgr::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return nullptr;
  auto session = std::move(found->second);
  sessions_.erase(found);
  return session;
}

// Tries the requested shell, then the login shell, then /bin/sh. A request has to be a bare name
// from kAllowedShells that is also listed: "ZSH" can find /bin/zsh and keeps the caller's spelling
// as its display name, while the full path "/bin/zsh" matches no name and falls through to the
// login shell.
ShellChoice choose_shell(const std::optional<std::string>& shell_path,
                         const fs::path& shells_file) {
  const std::vector<fs::path> listed = listed_shells(shells_file);
  const auto find_listed = [&](std::string_view name) -> std::optional<fs::path> {
    // The first match wins, so the order of the shells file decides between /bin/bash and
    // /usr/bin/bash.
    for (const fs::path& p : listed)
      if (p.filename() == name) return p;
    return std::nullopt;
  };
  if (shell_path) {
    const std::string wanted = ascii_lower(*shell_path);
    for (std::string_view name : kAllowedShells)
      if (wanted == name)
        if (auto program = find_listed(name)) return {*shell_path, *program};
  }
  // The login shell, when the system lists it.
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_shell) {
    const fs::path login(entry->pw_shell);
    for (const fs::path& p : listed)
      if (p == login) return {login.filename().string(), login};
  }
  return {"sh", "/bin/sh"};
}

std::vector<std::string> terminal_environment() {
  std::vector<std::string> env;
  const auto path = agents::refreshed_path_env(cli_tools::process_program_search());
  for (std::string& entry : env::entries()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    // Names set again below are left out here so that none appears twice. PATH is dropped only
    // when a refreshed one exists; otherwise the inherited value stays.
    if (name == "TERM" || name == "COLORTERM" || (path && name == "PATH")) continue;
    env.push_back(std::move(entry));
  }
  if (path) env.push_back("PATH=" + *path);
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("COLORTERM=truecolor");
  return env;
}

rt::Task<Result<SpawnResult>> terminal_spawn(Mgr mgr, SpawnArgs args, cmd::Channel events) {
  const ShellChoice shell = choose_shell(args.shell_path);
  std::string id = new_uuid_v4();
  QB_INFO(kSpawnTarget, "terminal_spawn", {"terminal_id", id}, {"shell", shell.name},
          {"cwd", args.cwd}, {"cols", args.cols}, {"rows", args.rows});
  // Opening the terminal and starting the shell block: off the io threads.
  auto start = [args, shell]() -> Result<platform::PtyProcess> {
    // Rows come before columns here, the reverse of the order in which terminal_resize receives
    // them.
    auto pty = platform::PtyProcess::open(args.rows, args.cols);
    if (!pty) return std::unexpected(prefixed("openpty: ", pty.error()));
    if (auto started = pty->start(shell.program, args.cwd, terminal_environment()); !started)
      return std::unexpected(prefixed("spawn shell " + shell.name + ": ", started.error()));
    return std::move(*pty);
  };
  auto pty = co_await rt::run_blocking(std::move(start));
  if (!pty) co_return std::unexpected(pty.error());
  auto session = std::make_shared<TerminalSession>();
  session->terminal_id = id;
  session->pty = std::make_unique<platform::PtyProcess>(std::move(*pty));
  auto reader = session->pty->clone_reader();
  if (!reader) {
    // The shell is already running at this point, so an early return has to end it; no session is
    // registered through which it could be killed later.
    session->pty->end_session();
    co_return std::unexpected(prefixed("try_clone_reader: ", reader.error()));
  }
  const std::string started = event_json("started", [&](json::Writer& w) {
    w.key("terminalId");
    w.string(id);
    w.key("pid");
    w.number(static_cast<std::uint64_t>(session->pty->pid()));
  });
  // Sent before the pump thread exists, so "started" comes ahead of any output on the channel.
  if (auto sent = events.try_send_json(started); !sent) {
    session->pty->end_session();
    co_return std::unexpected(prefixed("emit Started: ", sent.error()));
  }
  auto shared_reader = std::make_shared<platform::PtyReader>(std::move(*reader));
  // The thread is given its own copies and a shared reader, because once detached it can outlive
  // this coroutine. Of its name, "term-pump-" takes 10 characters, leaving 5 for the id.
  std::thread pump(read_pump, shared_reader, events, id);
  // Thread names hold 15 characters.
  (void)::pthread_setname_np(pump.native_handle(), ("term-pump-" + id).substr(0, 15).c_str());
  pump.detach();
  mgr->insert(session);
  co_return SpawnResult{std::move(id)};
}

rt::Task<Result<void>> terminal_write(Mgr mgr, std::string terminal_id,
                                      std::vector<std::uint8_t> data) {
  QB_TRACE(kWriteTarget, "terminal_write", {"terminal_id", terminal_id}, {"bytes", data.size()});
  auto session = mgr->find(terminal_id);
  if (!session) co_return fail(ErrorKind::NotFound, "unknown terminal_id: " + terminal_id);
  // A shell that reads no input lets the terminal's buffer fill: the write
  // may wait, so it waits on a blocking thread.
  auto write = [session, data = std::move(data)]() -> Result<void> {
    // Taken on the blocking thread, and held for the whole write so that two writes cannot mix
    // their bytes.
    std::lock_guard lock(session->mutex);
    if (auto wrote = session->pty->write_all(data); !wrote)
      return std::unexpected(prefixed("write: ", wrote.error()));
    return {};
  };
  co_return co_await rt::run_blocking(std::move(write));
}

rt::Task<Result<void>> terminal_resize(Mgr mgr, std::string terminal_id, std::uint16_t cols,
                                       std::uint16_t rows) {
  QB_DEBUG(kResizeTarget, "terminal_resize", {"terminal_id", terminal_id}, {"cols", cols},
           {"rows", rows});
  auto session = mgr->find(terminal_id);
  if (!session) co_return fail(ErrorKind::NotFound, "unknown terminal_id: " + terminal_id);
  std::lock_guard lock(session->mutex);
  // The arguments change places: this function takes columns first, the terminal takes rows first.
  // Both are 16-bit numbers, so a mix-up would compile.
  if (auto resized = session->pty->resize(rows, cols); !resized)
    co_return std::unexpected(prefixed("resize: ", resized.error()));
  co_return Result<void>{};
}

rt::Task<Result<void>> terminal_kill(Mgr mgr, std::string terminal_id) {
  QB_INFO(kKillTarget, "terminal_kill", {"terminal_id", terminal_id});
  // Removing first means later writes and resizes report an unknown id. Killing an id that is
  // already gone succeeds, so a repeated kill is harmless.
  auto session = mgr->remove(terminal_id);
  if (!session) co_return Result<void>{};
  std::lock_guard lock(session->mutex);
  session->pty->end_session();
  co_return Result<void>{};
}

}  // namespace qb::play
