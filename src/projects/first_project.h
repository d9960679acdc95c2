#pragma once
// The project a newly signed-in user starts from: one transaction with a
// five-phase course, a crew of one coder on the chosen agent, a welcome
// message and a welcome entry in the activity feed. A path already registered
// is reopened instead. Nothing is written to disk and nothing is cloned.

#include <optional>
#include <string>
#include <string_view>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/runtime.h"

namespace qb::projects {

inline constexpr std::string_view kFirstProjectName = "my-first-app";
inline constexpr std::string_view kFirstProjectWelcome =
    "Welcome to Quillbark. I'm here to help you build. Tell me what you want to make and I'll "
    "start the course plan.";
inline constexpr std::string_view kFirstProjectCourse =
    R"([{"id":"discovery","name":"Discovery","state":"done","cards":[{"id":"discovery-greeting","title":"Read the greeting from your agent","status":"done"}]},)"
    R"({"id":"foundation","name":"Foundation","state":"active","cards":[{"id":"foundation-framework","title":"Pick a framework","status":"up-next"},{"id":"foundation-structure","title":"Set up project structure","status":"up-next"}]},)"
    R"({"id":"build","name":"Build","state":"upcoming","cards":[]},)"
    R"({"id":"polish","name":"Polish","state":"upcoming","cards":[]},)"
    R"({"id":"ship","name":"Ship","state":"upcoming","cards":[]}])";

struct FirstProjectRequest {
  std::string user_id;
  std::string starting_point;
  std::string agent_id;
  std::optional<std::string> folder_path;
  std::optional<std::string> repo_url;
};
QB_JSON_RECORD(FirstProjectRequest, field("userId", &FirstProjectRequest::user_id),
               field("startingPoint", &FirstProjectRequest::starting_point),
               field("agentId", &FirstProjectRequest::agent_id),
               field("folderPath", &FirstProjectRequest::folder_path),
               field("repoUrl", &FirstProjectRequest::repo_url))

struct FirstProjectResponse {
  std::string project_id;
  std::string project_name;
};
QB_JSON_RECORD(FirstProjectResponse, field("projectId", &FirstProjectResponse::project_id),
               field("projectName", &FirstProjectResponse::project_name))

rt::Task<Result<FirstProjectResponse>> account_create_first_project(
    cmd::State<db::PoolRegistry> db, FirstProjectRequest payload);

}  // namespace qb::projects
