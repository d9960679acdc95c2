#include "agents/history_recovery/history_recovery.h"
#include "commands/areas.h"
#include "commands/project/git_save.h"
#include "commands/project/git_sync.h"
#include "core/command/table.h"
#include "history/git/current_branch.h"
#include "history/git/git_detect.h"
#include "projects/git_config.h"

namespace qb::commands {

void register_project_commands(cmd::CommandTable& table) {
  table.implement("project_current_branch", {"db", "projectId"},
                  git_branch::project_current_branch);
  table.implement("git_set_default_branch", {"db", "projectId", "branch"},
                  project::git_set_default_branch);
  table.implement("git_detect", {}, git_detect::git_detect);
  table.implement("git_install_via_winget", {}, git_detect::git_install_via_winget);
  table.implement("git_open_download_page", {}, git_detect::git_open_download_page);
  table.implement("git_get_identity", {"db", "projectId"}, project::git_get_identity);
  table.implement("git_set_identity", {"db", "projectId", "name", "email", "branch"},
                  project::git_set_identity);
  table.implement("history_recovery_preview", {"db", "projectId"},
                  history_recovery::history_recovery_preview);
  table.implement("history_recovery_commit", {"db", "projectId"},
                  history_recovery::history_recovery_commit);
  table.implement("git_set_global_identity_if_absent", {},
                  project::git_set_global_identity_if_absent);
  table.implement("workspace_save_to_history", {"app", "projectId", "message", "paths"},
                  workspace_save_to_history);
  table.implement("git_sync_status", {"app", "projectId"}, git_sync_status);
  table.implement("git_quick_commit", {"app", "projectId", "message"}, git_quick_commit);
  table.implement("git_push", {"app", "projectId"}, git_push);
  table.implement("git_publish_origin", {"app", "projectId", "httpsUrl", "branch"},
                  git_publish_origin);
  table.implement("git_pull", {"app", "projectId"}, git_pull);
  table.implement("workspace_git_pull", {"app", "projectId"}, workspace_git_pull);
  table.implement("workspace_git_push", {"app", "projectId"}, workspace_git_push);
  table.implement("workspace_git_repo_read", {"app", "projectId"}, workspace_git_repo_read);
  table.implement("workspace_git_bind_repo", {"app", "projectId", "expected"},
                  workspace_git_bind_repo);
}

}  // namespace qb::commands
