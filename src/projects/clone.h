#pragma once
// Projects made from a repository on the web: a git URL, a starter template,
// and the remix of a discover listing (a folder only, no project). All three
// check the address, clone it shallow with git, and (but the remix) register
// the project as a blank one is registered.
//
//   auto ids = co_await project_clone_git(app, {.git_url = "https://github.com/acme/game",
//                                               .destination = "/home/me/game", .name = "Game"});

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "projects/create.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/runtime.h"

namespace qb::projects {

inline constexpr std::string_view kClonedWelcomeText =
    "Cloned the repository into your workspace. The team starts from its current state.";

// The hosts a template's repository may name.
inline constexpr std::array<std::string_view, 2> kTemplateGitHosts = {"github.com", "gitlab.com"};
// The hosts a remixed listing's repository may name.
inline constexpr std::array<std::string_view, 5> kRemixGitHosts = {
    "github.com", "www.github.com", "gitlab.com", "www.gitlab.com", "git.sr.ht"};
// The agents a template's first conversation may name.
inline constexpr std::array<std::string_view, 4> kValidAgentIds = {"claude", "codex", "gemini",
                                                                   "local"};

inline constexpr std::string_view kRemixRootName = "Quillbark-Remixes";

// How long each git run may take before its whole process group is ended: a
// server that stops answering must not hold the command forever.
struct CloneLimits {
  std::chrono::milliseconds ls_remote = std::chrono::seconds(30);
  std::chrono::milliseconds clone = std::chrono::seconds(600);
};

struct CloneGitRequest {
  std::string git_url;
  std::string destination;
  std::string name;
  std::optional<std::string> default_agent_id;
};
QB_JSON_RECORD(CloneGitRequest, field("gitUrl", &CloneGitRequest::git_url),
               field("destination", &CloneGitRequest::destination),
               field("name", &CloneGitRequest::name),
               field("defaultAgentId", &CloneGitRequest::default_agent_id))

struct StoryCard {
  std::string title;
  std::string body;
  std::optional<std::string> file;
  std::optional<std::string> cta;
};
QB_JSON_RECORD(StoryCard, field("title", &StoryCard::title), field("body", &StoryCard::body),
               field("file", &StoryCard::file).omit_if_none(),
               field("cta", &StoryCard::cta).omit_if_none())

struct TemplateCloneRequest {
  std::string template_id;
  std::string template_name;
  std::string git_source_url;
  std::string destination;
  std::optional<std::vector<StoryCard>> story;
  std::optional<std::string> default_agent_id;
  std::optional<std::string> project_kind;
};
QB_JSON_RECORD(TemplateCloneRequest, field("templateId", &TemplateCloneRequest::template_id),
               field("templateName", &TemplateCloneRequest::template_name),
               field("gitSourceUrl", &TemplateCloneRequest::git_source_url),
               field("destination", &TemplateCloneRequest::destination),
               field("story", &TemplateCloneRequest::story),
               field("defaultAgentId", &TemplateCloneRequest::default_agent_id),
               field("projectKind", &TemplateCloneRequest::project_kind))

struct TemplateCloneResult {
  std::string project_id;
  std::string conversation_id;
  std::optional<std::vector<StoryCard>> story;
};
QB_JSON_RECORD(TemplateCloneResult, field("projectId", &TemplateCloneResult::project_id),
               field("conversationId", &TemplateCloneResult::conversation_id),
               field("story", &TemplateCloneResult::story))

// "Welcome to your new {name} project. I'll walk you through ..."
std::string template_welcome_text(std::string_view template_name);

// The remix folder's name: the repository's name (the URL path's last
// segment without its trailing ".git"s; the listing id when that segment is
// missing or empty), "-", and the local time as "%Y%m%d-%H%M%S".
std::string remix_folder_name(std::string_view clone_url, std::string_view listing_id,
                              std::chrono::system_clock::time_point now);

// Tests the repository answers with at least one reference, then clones it
// with one commit of history into `destination`, which must be missing or an
// empty folder. The URL is handed to git as given; check it first.
rt::Task<Result<void>> clone_shallow(std::string url, std::string destination,
                                     CloneLimits limits, bool probe_first);

rt::Task<Result<CreateResult>> clone_git_project(std::shared_ptr<const db::PoolRegistry> registry,
                                                 CloneGitRequest request, CloneLimits limits);
rt::Task<Result<TemplateCloneResult>> clone_template_project(
    std::shared_ptr<const db::PoolRegistry> registry, TemplateCloneRequest request,
    CloneLimits limits);
// Clones the listing into a fresh folder under `base`/Quillbark-Remixes and
// answers that folder's path.
rt::Task<Result<std::string>> remix_listing(std::filesystem::path base, std::string listing_id,
                                            std::string clone_url, CloneLimits limits);

rt::Task<Result<CreateResult>> project_clone_git(cmd::AppHandle app, CloneGitRequest payload);
rt::Task<Result<TemplateCloneResult>> template_clone(cmd::AppHandle app,
                                                     TemplateCloneRequest payload);
rt::Task<Result<std::string>> discover_remix(cmd::AppHandle app, std::string listing_id,
                                             std::string clone_url);

}  // namespace qb::projects
