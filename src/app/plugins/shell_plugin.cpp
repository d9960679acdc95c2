// The opener (links of its URL scope in the user's browser or mail program, a
// file shown in the file manager) and the shell plug-in (the named commands
// of its scope run to their end, and texts the shell may open).

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>

#include "app/plugins/plugin_parts.h"
#include "platform/opener.h"
#include "util/process/child.h"
#include "util/text.h"

namespace qb::plugins {

namespace {

namespace fs = std::filesystem;

// A global install may take minutes; a command past this is ended.
constexpr std::chrono::minutes kCommandLimit{15};

// Shared by opener|open_url and shell|open. It checks nothing itself, so each caller must apply
// its own rule to the link first. The launch runs through run_blocking, so a slow start does not
// hold up the runtime's other tasks.
rt::Task<Result<std::string>> open_link(std::string link) {
  auto job = [link] { return platform::open_with_default_app(link); };
  auto opened = co_await rt::run_blocking(std::move(job));
  if (!opened) co_return std::unexpected(opened.error());
  co_return std::string("null");
}

rt::Task<Result<std::string>> reveal(Args args) {
  auto text = args.text("path");
  if (!text) co_return std::unexpected(text.error());
  const fs::path path(*text);
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing and can be shown. The error_code form makes a failed lookup end in this refusal
  // rather than an exception.
  if (!path.is_absolute() || !fs::exists(fs::symlink_status(path, ec)))
    co_return std::unexpected(refused(fmt::format(
        "{} is not an existing file or folder. Nothing was shown.", json_quoted(*text))));
  // Normalising works on the text alone: "/a/b/../c.txt" becomes "/a/c.txt" without touching the
  // disk.
  auto job = [path] { return platform::reveal_in_file_manager(path.lexically_normal()); };
  auto shown = co_await rt::run_blocking(std::move(job));
  if (!shown) co_return std::unexpected(shown.error());
  co_return std::string("null");
}

// The exit status goes back to the page as data and is not examined here, so the page has to look
// at "code" and "signal" itself.
rt::Task<Result<std::string>> execute(context::CallScope scope, Args args) {
  auto name = args.text("program");
  if (!name) co_return std::unexpected(name.error());
  std::vector<std::string> given;
  // Items that are not strings are passed as their JSON text, so 5 becomes "5" and every argument
  // keeps its position. A missing or non-array "args" means no arguments.
  if (const auto* list = args.get("args"); list && list->is_array())
    for (const auto& item : list->get_array())
      given.emplace_back(item.is_string() ? std::string(item.get_string()) : json_text(item));
  // The page's name and arguments are only a request; what runs is the program and argument list
  // the scope returns.
  auto command = scope.shell_command(*name, given);
  if (!command) co_return std::unexpected(command.error());
  process::Command run{.program = command->program, .args = command->args};
  auto output = co_await process::run_to_completion(
      std::move(run), process::RunOptions{.limit = kCommandLimit, .max_output = 8 * 1024 * 1024});
  if (!output) co_return std::unexpected(output.error());
  boost::json::object out;
  // Both keys are present in every answer, with null for the one that has no value.
  out["code"] = output->status.code ? boost::json::value(*output->status.code) : nullptr;
  out["signal"] = output->status.signal ? boost::json::value(*output->status.signal) : nullptr;
  // The page reads the streams as text; bytes that are not UTF-8 become U+FFFD.
  out["stdout"] = boost::json::string(valid_utf8(output->out));
  out["stderr"] = boost::json::string(valid_utf8(output->err));
  co_return json_text(out);
}

}  // namespace

// The parameters are taken by value because a coroutine keeps them in its own frame, where they
// outlive the caller's temporaries across each co_await.
rt::Task<Result<std::string>> opener_call(context::CallScope scope, std::string op, Args args) {
  if (op == "open_url") {
    auto url = args.text("url");
    if (!url) co_return std::unexpected(url.error());
    if (!scope.allows_url(*url))
      co_return std::unexpected(
          refused(fmt::format("The page may not open {}. Nothing was opened.", json_quoted(*url))));
    co_return co_await open_link(std::move(*url));
  }
  if (op == "reveal_item_in_dir") co_return co_await reveal(std::move(args));
  co_return std::unexpected(
      refused(fmt::format("opener|{} is not available on this platform. Nothing was done.", op)));
}

// "execute" is decided by the call's scope, while "open" is decided by shell_open_allowed from the
// text alone.
rt::Task<Result<std::string>> shell_call(context::CallScope scope, std::string op, Args args) {
  if (op == "execute") co_return co_await execute(std::move(scope), std::move(args));
  if (op == "open") {
    auto text = args.text("path");
    if (!text) co_return std::unexpected(text.error());
    if (!context::shell_open_allowed(*text))
      co_return std::unexpected(refused(
          fmt::format("The shell may not open {}. Nothing was opened.", json_quoted(*text))));
    co_return co_await open_link(std::move(*text));
  }
  co_return std::unexpected(
      refused(fmt::format("shell|{} is not available on this platform. Nothing was done.", op)));
}

}  // namespace qb::plugins
