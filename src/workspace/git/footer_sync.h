#pragma once
// The footer's Push and Pull: under the project's stage admission lease, the
// current branch goes to or comes from the GitHub repository the project is
// bound to, with the connected token; the first success binds the project to
// its repository.
//
//   auto answer = co_await footer_sync(admission, setup, id, folder, SyncDirection::Push);
//   if (!answer) reject(answer.error().message());   // one sentence for the user

#include <boost/json/value.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool_registry.h"
#include "gsd/admission.h"
#include "history/git/net_sync.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::workspace_git {

enum class SyncDirection { Pull, Push };
std::string_view direction_text(SyncDirection direction);

inline constexpr std::string_view kSyncStageText =
    "Pull and Push are off while a stage runs. Try again when it finishes.";

// The repository bindings of the settings store file; a file that cannot be
// read or is not a JSON object reads as unbound and is not written.
std::optional<std::string> read_binding_file(const std::filesystem::path& store_file,
                                             std::string_view project_id);
// Sets the project's binding and replaces the file whole; the error text is
// "git binding: save {file name}: {error}".
Result<void> store_binding_file(const std::filesystem::path& store_file,
                                std::string_view project_id, std::string_view full_name);

// What a footer call runs with; the command fills it from the application.
struct FooterSetup {
  Result<std::filesystem::path> data_dir = std::filesystem::path{};
  // The settings store file; none when it could not be found (the binding
  // then lives for the call only).
  std::optional<std::filesystem::path> store_file{};
  git::net::TokenSource token_source{};
  git::net::NetRunner runner{};
};

// {"ok": true}, {"repoChanged": true, "bound", "current"}, or the sentence.
rt::Task<Result<boost::json::value>> footer_sync(std::shared_ptr<gsd::GsdAdmission> admission,
                                                 FooterSetup setup, std::string project_id,
                                                 std::filesystem::path folder,
                                                 SyncDirection direction);

// The setup of the application: the data folder, the store file, the
// credential-store entry "github-token", the ordinary runner.
FooterSetup app_footer_setup();

// The command end to end: the project's registered folder, then footer_sync.
rt::Task<Result<boost::json::value>> git_footer_command(
    std::shared_ptr<gsd::GsdAdmission> admission, std::shared_ptr<const db::PoolRegistry> registry,
    std::string project_id, SyncDirection direction);

}  // namespace qb::workspace_git
