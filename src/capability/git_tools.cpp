/*
 * Keeps one process-wide pair of git callbacks behind a mutex and runs the agents' git calls
 * through it. Installing swaps the pair as a whole. Both coroutines first copy the pair under the
 * lock, so no lock is held across a co_await and a later install does not disturb a call under
 * way.
 */
#include "capability/git_tools.h"

#include <boost/json/object.hpp>

#include <mutex>
#include <utility>

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::capability {

namespace {

std::mutex& tools_mutex() {
  static std::mutex mutex;
  return mutex;
}

GitTools& tools_slot() {
  static GitTools tools;
  return tools;
}

GitTools current_tools() {
  std::lock_guard lock(tools_mutex());
  return tools_slot();
}

}  // namespace

void install_git_tools(GitTools tools) {
  std::lock_guard lock(tools_mutex());
  tools_slot() = std::move(tools);
}

bool git_tools_installed() {
  std::lock_guard lock(tools_mutex());
  return static_cast<bool>(tools_slot().sync);
}

rt::Task<std::optional<RepositoryBinding>> git_tool_binding(std::optional<std::string> project_id) {
  const GitTools tools = current_tools();
  if (!tools.binding || !project_id || project_id->empty()) co_return std::nullopt;
  co_return co_await tools.binding(std::move(*project_id));
}

rt::Task<CapabilityAnswer> run_git_tool(CapabilityCall call,
                                        std::optional<RepositoryBinding> binding) {
  const GitTools tools = current_tools();
  // An absent or empty project id is answered just like missing tools, before the sync is reached.
  if (!tools.sync || !call.project_id || call.project_id->empty())
    co_return tool_not_available_answer(call.tool);
  // Any name but "git_push" becomes a pull here, so callers must pass git tools only.
  GitToolRequest request{.project_id = *call.project_id,
                         .push = call.tool == "git_push",
                         .approved = std::move(binding)};
  boost::json::value answer = co_await tools.sync(std::move(request));
  const auto* object = answer.if_object();
  // Only a boolean true counts: {"ok":1} or an answer that is no object fails. `ok` points into
  // `answer`, so it is read before the move.
  const auto* ok = object ? object->if_contains("ok") : nullptr;
  const bool succeeded = ok && ok->is_bool() && ok->as_bool();
  co_return CapabilityAnswer{std::move(answer), succeeded};
}

}  // namespace qb::capability
