/*
 * Sorts a live session's events by type and records what later steps need. Session starts and
 * control responses go to the session's info, while permission requests and questions become a
 * RaisedPrompt for the prompt registry, through which a later answer finds the owning session.
 * Other event types pass without effect. Image cleanup works apart from this, on a file list kept
 * in the same info under the same mutex.
 */
#include "agents/input/raised_prompts.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "agents/input/prompt_images.h"
#include "agents/model_switch.h"
#include "log/log.h"

namespace qb::agents {

namespace {

// A shell chat's own project wins over the general one; with neither set the prompt carries no
// project.
std::optional<std::string> prompt_project(const LiveSession& entry) {
  if (entry.shell_project_id) return entry.shell_project_id;
  return entry.project_id;
}

}  // namespace

void release_session_images(const LiveSession& entry, std::string_view warning) {
  std::vector<std::filesystem::path> files;
  {
    // The list is emptied under the lock and the files are deleted after its release, so disk work
    // does not hold up other users of the info, and a second call finds nothing left to delete.
    std::lock_guard lock(entry.info->mutex);
    for (auto& file : entry.info->image_files) files.emplace_back(std::move(file));
    entry.info->image_files.clear();
  }
  if (files.empty()) return;
  auto failures = cleanup_prompt_images(files);
  if (failures.empty()) return;
  std::string joined;
  for (const auto& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
  QB_WARN("quillbark_lib::commands::agents::prompt_images", warning, {"failures", joined});
}

void note_session_event(AgentState& agents, const std::string& session_id, const LiveSession& entry,
                        const events::AgentEvent& event) {
  if (const auto* start = std::get_if<events::SessionStart>(&event)) {
    if (start->session_id.empty()) return;
    // The first one is the session's: a later init line of the same
    // program changes nothing.
    std::lock_guard lock(entry.info->mutex);
    if (!entry.info->cli_session_id) entry.info->cli_session_id = start->session_id;
    return;
  }
  if (const auto* system = std::get_if<events::SystemEvent>(&event)) {
    if (system->subtype == "control_response") route_control_response(*entry.info, system->raw);
    return;
  }
  if (const auto* ask = std::get_if<events::PermissionRequest>(&event)) {
    // The registry is keyed by this id, so a request without one could not be matched to an
    // answer.
    if (ask->tool_use_id.empty()) return;
    RaisedPrompt prompt{.tool_use_id = ask->tool_use_id,
                        .session_id = session_id,
                        .project_id = prompt_project(entry),
                        .event = event,
                        .tool_input = ask->input,
                        .shell = std::nullopt};
    if (entry.shell)
      prompt.shell = ShellRequest{session_id, ask->request_id, ShellRequestKind::Permission,
                                  ask->tool, std::nullopt};
    raise_prompt(agents.prompts, std::move(prompt));
    return;
  }
  if (const auto* question = std::get_if<events::AskUserQuestion>(&event)) {
    if (question->tool_use_id.empty()) return;
    RaisedPrompt prompt{.tool_use_id = question->tool_use_id,
                        .session_id = session_id,
                        .project_id = prompt_project(entry),
                        .event = event,
                        .tool_input = std::nullopt,
                        .shell = std::nullopt};
    if (entry.shell)
      prompt.shell = ShellRequest{session_id, question->request_id, ShellRequestKind::Question,
                                  "AskUserQuestion", std::nullopt};
    raise_prompt(agents.prompts, std::move(prompt));
  }
}

}  // namespace qb::agents
