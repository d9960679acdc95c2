#pragma once
// Publishing a project folder to GitHub: a repository with an identity and a
// first commit, its origin set to the https URL the user gave, and the branch
// pushed with the connected account. Credential files are never part of the
// first commit, and a folder inside another repository is refused.

#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool_registry.h"
#include "gsd/admission.h"
#include "projects/git_identity.h"
#include "util/error.h"
#include "util/git_cmd/git_net.h"
#include "util/rt/task.h"

namespace qb::workspace_git {

// The commit address of the studio's own fallback identity.
inline constexpr std::string_view kStudioCommitEmail = "noreply@quillbark.invalid";

// A project-relative path whose folder or file name (ASCII case ignored)
// starts with ".env", ends with ".pem" or ".key", or is ".credentials.json",
// "auth.json", "oauth_creds.json" or ".ssh": a file that must not be published.
bool is_credential_file_path(std::string_view path);

using IdentityLookup = std::function<rt::Task<std::optional<project::GitHubIdentity>>()>;

struct PublishSetup {
  // The network context the push runs with (the binding is always kept).
  std::shared_ptr<git::net::GitNetContext> context{};
  std::optional<std::filesystem::path> store_file{};
  IdentityLookup identity{};
};

// Null when the branch was pushed; otherwise the one text.
rt::Task<Result<boost::json::value>> publish_origin_in(
    std::shared_ptr<gsd::GsdAdmission> admission, PublishSetup setup, std::string project_id,
    std::filesystem::path folder, std::string https_url, std::string branch);

// The command: the project's folder and the application's setup.
rt::Task<Result<boost::json::value>> git_publish_origin(
    std::shared_ptr<gsd::GsdAdmission> admission, std::shared_ptr<const db::PoolRegistry> registry,
    std::string project_id, std::string https_url, std::string branch);

}  // namespace qb::workspace_git
