/*
 * Starts a project's dev server and turns what it prints into events for the channel. A process
 * adapter builds and spawns the command, then leaves three detached tasks behind: one reads stdout
 * for the port and progress, one reads stderr for compile errors, and one waits for the exit. The
 * stderr reader and the exit task share a tail of recent lines and a one-shot signal, so that a
 * crash report can include the last output. The static adapter has no process and reports its port
 * at once.
 */
#include "play/dev_server/adapters.h"

#include <boost/asio/readable_pipe.hpp>
#include <boost/json/object.hpp>

#include <charconv>
#include <deque>
#include <mutex>
#include <regex>

#include "agents/child_env.h"
#include "agents/cli_tools/runner.h"
#include "agents/npm_shim.h"
#include "log/log.h"
#include "util/process/child.h"
#include "util/process/line_reader.h"
#include "util/rt/one_shot.h"
#include "util/rt/runtime.h"
#include "util/uuid.h"

namespace qb::play {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Bounds the memory used by a long-running server and the size of a crash report.
constexpr std::size_t kTailLines = 64;
// The stderr reader's last lines belong in a crash report; once the child
// has exited they are read within this time (a grandchild may hold the pipe).
constexpr auto kTailDrain = std::chrono::seconds(2);

// The patterns are function-local statics, so each is compiled once, on first use, rather than for
// every line.
const std::regex& local_localhost() {
  static const std::regex r(R"(Local:\s+https?://localhost:(\d+))", std::regex::icase);
  return r;
}
const std::regex& local_loopback() {
  static const std::regex r(R"(Local:\s+https?://(?:localhost|127\.0\.0\.1):(\d+))",
                            std::regex::icase);
  return r;
}
const std::regex& bare_loopback() {
  static const std::regex r(R"(https?://(?:localhost|127\.0\.0\.1):(\d+))", std::regex::icase);
  return r;
}

// Takes the port from the first capture group, so a pattern passed here must have one. Digits that
// do not fit 16 bits, such as 70000, give nullopt instead of a wrapped number.
std::optional<std::uint16_t> port_of(std::string_view line, const std::regex& pattern) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(line.begin(), line.end(), m, pattern)) return std::nullopt;
  const std::string digits = m[1].str();
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

bool search(std::string_view line, const std::regex& pattern) {
  return std::regex_search(line.begin(), line.end(), pattern);
}

std::string_view adapter_name(DevAdapter adapter) {
  switch (adapter) {
    case DevAdapter::Next:
      return "next";
    case DevAdapter::Vite:
      return "vite";
    case DevAdapter::Generic:
      break;
  }
  return "generic";
}

}  // namespace

std::optional<std::uint16_t> AdapterLines::port(std::string_view line, std::size_t index) const {
  if (adapter != DevAdapter::Generic) return port_of(line, local_localhost());
  if (auto found = port_of(line, local_loopback())) return found;
  // The index counts from zero, so from the twelfth line on any loopback URL will do. Before that,
  // only a "Local:" line counts, which gives the more specific form a chance to appear first.
  if (index >= 11) return port_of(line, bare_loopback());
  return std::nullopt;
}

// Matches anywhere in the line and in either case. Vite needs the full form, such as "ready in 320
// ms", while the other two accept a plain "Ready".
bool AdapterLines::ready(std::string_view line) const {
  static const std::regex next(R"((Ready|Compiled successfully))", std::regex::icase);
  static const std::regex vite(R"((ready in \d+ ms))", std::regex::icase);
  static const std::regex generic(R"((ready in \d+ ms|Ready|Compiled successfully))",
                                  std::regex::icase);
  switch (adapter) {
    case DevAdapter::Next:
      return search(line, next);
    case DevAdapter::Vite:
      return search(line, vite);
    case DevAdapter::Generic:
      break;
  }
  return search(line, generic);
}

// Generic is included because such a script may run Vite underneath; Next lines are never taken as
// updates.
bool AdapterLines::updated(std::string_view line) const {
  if (adapter == DevAdapter::Next) return false;
  return line.find("[vite] (client) hmr update ") != line.npos ||
         line.find("[vite] (client) page reload ") != line.npos;
}

bool AdapterLines::error(std::string_view line) const {
  // "×" is U+00D7, two bytes in UTF-8.
  static const std::regex compile_error("^(Failed to compile|Error:|\\s{2}\xC3\x97 )");
  // The pattern is anchored and case-sensitive: "Error: x" matches at the start of a line, but
  // "TypeError: x" does not.
  if (search(line, compile_error)) return true;
  // Vite reports a module it cannot transform this way, after a time stamp.
  return adapter != DevAdapter::Next && line.find("[vite] Internal server error") != line.npos;
}

namespace {

// Locked because the exit task may read the lines while the stderr reader is still adding to them,
// which happens when the drain times out.
struct StderrTail {
  std::mutex mutex;
  std::deque<std::string> lines;
  void push(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    // The 65th line pushes out the first, so the newest 64 remain.
    if (lines.size() > kTailLines) lines.pop_front();
  }
  std::string joined() {
    std::lock_guard lock(mutex);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out += lines[i];
    }
    return out;
  }
};

// Runs until the pipe closes. One line can give both a port and a progress event, in that order,
// since the two checks are independent.
rt::Task<void> read_stdout(boost::asio::readable_pipe pipe, DevAdapter adapter,
                           std::string server_id, cmd::Channel events, ReportedPort reported) {
  const AdapterLines rules{adapter};
  process::LineReader lines(std::move(pipe), {.strip_cr = true});
  bool port_sent = false;
  std::size_t index = 0;
  while (auto line = co_await lines.next()) {
    if (rules.adapter == DevAdapter::Next)
      QB_TRACE("dev_server::next::stdout", *line, {"server_id", server_id});
    // Only the first port found is reported; URLs printed later, for example in request logs,
    // cannot change it.
    if (!port_sent) {
      if (auto port = rules.port(*line, index)) {
        port_sent = true;
        // Stored before the event goes out, so a listener that reacts to the event finds the port
        // already set.
        reported->store(*port);
        json::object data;
        data["serverId"] = server_id;
        data["port"] = *port;
        send_dev_server_event(events, "portReady", data);
      }
    }
    if (rules.ready(*line)) {
      json::object data;
      data["serverId"] = server_id;
      data["phase"] = "ready";
      data["percent"] = 100;
      send_dev_server_event(events, "compileProgress", data);
    } else if (rules.updated(*line)) {
      // A fixed compile error shows as the module rebuilt.
      json::object data;
      data["serverId"] = server_id;
      data["phase"] = "updated";
      send_dev_server_event(events, "compileProgress", data);
    }
    ++index;
  }
}

// Keeps every line in the tail, whether or not it counts as an error, because the cause of a crash
// may be in a line that no pattern knows.
rt::Task<void> read_stderr(boost::asio::readable_pipe pipe, DevAdapter adapter,
                           std::string server_id, cmd::Channel events,
                           std::shared_ptr<StderrTail> tail, rt::OneShot<bool>::Sender done) {
  const AdapterLines rules{adapter};
  process::LineReader lines(std::move(pipe), {.strip_cr = true});
  while (auto line = co_await lines.next()) {
    tail->push(*line);
    if (rules.error(*line)) {
      json::object data;
      data["serverId"] = server_id;
      data["message"] = *line;
      send_dev_server_event(events, "compileError", data);
    } else if (rules.adapter == DevAdapter::Next) {
      QB_DEBUG("dev_server::next::stderr_noise",
               "stderr line did not match error regex (likely warning)", {"line", *line});
    }
  }
  // Sent only after the pipe has ended, which tells the exit task that the tail is complete.
  std::move(done).send(true);
}

// Owns the child from here on and reports its end exactly once, as either "stopped" or "crashed".
rt::Task<void> wait_exit(process::Child child, std::string server_id, cmd::Channel events,
                         std::shared_ptr<StderrTail> tail, rt::OneShot<bool>::Receiver stderr_done) {
  const process::ExitStatus status = co_await child.wait();
  // The exit can be seen before the last stderr lines are read. The result of the wait is ignored,
  // since after a timeout the report goes out with the lines gathered so far.
  auto drained = stderr_done.wait();
  (void)co_await rt::with_timeout(std::move(drained), kTailDrain);
  json::object data;
  data["serverId"] = server_id;
  // A process ended by a signal has no code, so this comparison is false and it is reported as
  // crashed: signal 9 gives 137.
  if (status.code == 0) {
    data["exitCode"] = 0;
    send_dev_server_event(events, "stopped", data);
    co_return;
  }
  // A server ended by a signal has no exit code of its own: it is given the
  // shell's 128 + signal.
  data["exitCode"] = status.code ? *status.code : 128 + status.signal.value_or(0);
  data["lastStderr"] = tail->joined();
  send_dev_server_event(events, "crashed", data);
}

}  // namespace

// Fails only before or at the spawn; once the child runs, later trouble is reported through
// events. On success the caller gets the id, the process group and the shared port, which stays 0
// until the stdout reader finds one.
Result<SpawnedDevServer> start_process_adapter(ProcessAdapterStart start) {
  std::string server_id = new_uuid_v4();
  // The prefix shows the adapter in the id; a Next server keeps the bare UUID.
  if (start.adapter == DevAdapter::Vite) server_id = "vite-" + server_id;
  if (start.adapter == DevAdapter::Generic) server_id = "generic-" + server_id;
  auto spec = launch_spec(adapter_name(start.adapter), start.manager, start.project);
  if (!spec) return std::unexpected(spec.error());
  const auto search = cli_tools::process_program_search();
  // The program may resolve to another one with leading arguments of its own, which must stay
  // ahead of those from the launch spec.
  const agents::ResolvedProgram resolved = agents::resolve_npm_shim(spec->program, search);
  process::Command command{.program = resolved.program, .args = resolved.leading_args,
                           .cwd = spec->cwd};
  command.args.insert(command.args.end(), spec->args.begin(), spec->args.end());
  if (!start.script_args.empty()) {
    // npm would take flags after the script name as its own; "--" makes it pass them on to the
    // script.
    if (start.manager == PackageManager::Npm) command.args.emplace_back("--");
    command.args.insert(command.args.end(), start.script_args.begin(), start.script_args.end());
  }
  // This assignment replaces the whole list, so anything else for the environment, such as PORT,
  // has to be added after it.
  command.env = {{"LC_ALL", "en_US.UTF-8"}, {"PYTHONUTF8", "1"}, {"CHCP", "65001"},
                 {"NO_COLOR", "1"}, {"FORCE_COLOR", "0"}};
  if (start.port && start.adapter != DevAdapter::Generic)
    command.env.emplace_back("PORT", std::to_string(*start.port));
  agents::apply_refreshed_path(command, search);
  auto child = process::Child::spawn(command);
  if (!child) {
    const std::string manager(program_name(start.manager));
    switch (start.adapter) {
      case DevAdapter::Next:
        return fail(child.error().kind(), "failed to spawn " + manager + " run dev (resolved program: " +
                                              resolved.program + "): " + child.error().message());
      case DevAdapter::Vite:
        return fail(child.error().kind(), "ViteDevAdapter: failed to spawn `" + manager +
                                              " run dev` (resolved program: " + resolved.program +
                                              ") in " + start.project.string() + ": " +
                                              child.error().message());
      case DevAdapter::Generic:
        break;
    }
    return fail(child.error().kind(), "GenericNpmAdapter: failed to spawn `" + spec->display() +
                                          "` (resolved program: " + resolved.program + ") in " +
                                          start.project.string() + ": " + child.error().message());
  }
  // The pid, the group and both pipes must be taken out now, because the child is moved into the
  // exit task below.
  const auto pid = static_cast<std::uint64_t>(child->pid());
  auto job = std::make_shared<ServerJob>(child->job());
  auto tail = std::make_shared<StderrTail>();
  auto [done_tx, done_rx] = rt::OneShot<bool>::make();
  auto reported = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  json::object started;
  started["serverId"] = server_id;
  // The real port is not known yet; it follows in the "portReady" event.
  started["port"] = 0;
  started["pid"] = pid;
  started["framework"] = adapter_name(start.adapter);
  // Next starts its readers before it reports; the others report first.
  if (start.adapter != DevAdapter::Next) send_dev_server_event(start.events, "started", started);
  rt::spawn_detached("dev server stdout",
                     read_stdout(std::move(out), start.adapter, server_id, start.events, reported));
  rt::spawn_detached("dev server stderr", read_stderr(std::move(err), start.adapter, server_id,
                                                      start.events, tail, std::move(done_tx)));
  rt::spawn_detached("dev server wait", wait_exit(std::move(*child), server_id, start.events,
                                                  tail, std::move(done_rx)));
  if (start.adapter == DevAdapter::Next) send_dev_server_event(start.events, "started", started);
  return SpawnedDevServer{std::move(server_id), std::move(job), std::nullopt, std::move(reported)};
}

// Both events are sent before the function returns, because the server already has its port by
// then. The returned entry has no shared port to poll, as nothing would fill it in later.
Result<SpawnedDevServer> start_static_adapter(const fs::path& project, const cmd::Channel& events) {
  auto started = start_static_site_server(project);
  if (!started) return std::unexpected(started.error());
  std::string id = started->handle.server_id();
  json::object data;
  data["serverId"] = id;
  data["port"] = 0;
  data["pid"] = 0;
  data["framework"] = "static";
  send_dev_server_event(events, "started", data);
  json::object ready;
  ready["serverId"] = id;
  ready["port"] = started->port;
  send_dev_server_event(events, "portReady", ready);
  // The static server has no process: its entry's group is empty.
  return SpawnedDevServer{std::move(id), std::make_shared<ServerJob>(),
                          std::move(started->handle), {}};
}

}  // namespace qb::play
