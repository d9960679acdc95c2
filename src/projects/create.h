#pragma once
// Creating a blank project: the request checks, its folder, and the one
// transaction that registers every row a new project starts with.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/runtime.h"

namespace qb::projects {

inline constexpr std::string_view kBlankWelcomeText =
    "Welcome to your new project. Tell the team what you want to build and they'll get started.";

struct CreateBlankRequest {
  std::string destination;
  std::string name{};
  std::optional<std::string> default_agent_id;
  std::optional<std::string> quality_tier;
  std::optional<std::string> deploy_mode;
  std::optional<std::string> auth_mode;
  std::optional<std::string> project_kind;
};
QB_JSON_RECORD(CreateBlankRequest, field("destination", &CreateBlankRequest::destination),
               field("name", &CreateBlankRequest::name),
               field("defaultAgentId", &CreateBlankRequest::default_agent_id),
               field("qualityTier", &CreateBlankRequest::quality_tier),
               field("deployMode", &CreateBlankRequest::deploy_mode),
               field("authMode", &CreateBlankRequest::auth_mode),
               field("projectKind", &CreateBlankRequest::project_kind))

struct CreateResult {
  std::string project_id;
  std::string conversation_id;
};
QB_JSON_RECORD(CreateResult, field("projectId", &CreateResult::project_id),
               field("conversationId", &CreateResult::conversation_id))

// The folder to create: "~" or a leading "~/" stands for the user's home;
// any other path must be absolute and below the top of the file system.
// Errors: "invalid destination: empty", "invalid destination: parent-dir
// component", and a sentence for a relative path or the top.
Result<std::filesystem::path> check_destination(std::string_view destination);

// Absent gives "claude"; otherwise one of the agent ids, byte for byte, else
// "invalid agent_id '{value}': not a known agent (see events::AgentId)".
Result<std::string> resolve_default_agent_id(const std::optional<std::string>& value);

// The stored welcome event: {"type":"assistantDelta","data":{"text":..,"agentId":..}}.
std::string welcome_event_json(std::string_view text, std::string_view agent_id);

struct NewProject {
  std::string path{};
  std::string name{};
  std::string agent_id{};
  std::string quality_tier{};
  std::string deploy_mode{};
  std::string auth_mode{};
  std::string project_kind{};
  std::string welcome_text{};
};

// One transaction: project, recent folder, first conversation and its welcome
// message, view state, default MCP links. Any failure leaves none of them.
rt::Task<Result<CreateResult>> register_new_project(
    std::shared_ptr<const db::PoolRegistry> registry, NewProject project);

rt::Task<Result<CreateResult>> project_create_blank(cmd::AppHandle app, CreateBlankRequest payload);

}  // namespace qb::projects
