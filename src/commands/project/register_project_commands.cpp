/*
 * Binds the command names for git setup, history recovery, sync and the git read views to their
 * handlers in one table. Each entry gives a name, the argument names and the function to run. The
 * handlers live in several namespaces, while the unqualified ones belong to qb::commands itself.
 * No git work happens here; the function only fills the table it is given.
 */
#include "agents/history_recovery/history_recovery.h"
#include "commands/areas.h"
#include "commands/project/git_save.h"
#include "commands/project/git_sync.h"
#include "core/command/table.h"
#include "history/git/card_commits.h"
#include "history/git/current_branch.h"
#include "history/git/git_detect.h"
#include "history/git/project_views.h"
#include "projects/git_config.h"
#include "workspace/git/drawer_views.h"
#include "workspace/git/git_log_views.h"
#include "workspace/git/repo_changes.h"

namespace qb::commands {

// The argument names line up by position with the handler's parameters: git_push lists app and
// projectId for its AppHandle and project_id. When a handler gains, loses or reorders a parameter,
// its list must change in the same place.
void register_project_commands(cmd::CommandTable& table) {
  table.implement("project_current_branch", {"db", "projectId"},
                  git_branch::project_current_branch);
  table.implement("git_set_default_branch", {"db", "projectId", "branch"},
                  project::git_set_default_branch);
  // An empty list means that the handler takes no arguments, so this command works without a
  // project.
  table.implement("git_detect", {}, git_detect::git_detect);
  table.implement("git_install_via_winget", {}, git_detect::git_install_via_winget);
  table.implement("git_open_download_page", {}, git_detect::git_open_download_page);
  table.implement("git_get_identity", {"db", "projectId"}, project::git_get_identity);
  // Three neighbouring text arguments follow the project id; their order here decides which value
  // reaches which parameter.
  table.implement("git_set_identity", {"db", "projectId", "name", "email", "branch"},
                  project::git_set_identity);
  table.implement("history_recovery_preview", {"db", "projectId"},
                  history_recovery::history_recovery_preview);
  table.implement("history_recovery_commit", {"db", "projectId"},
                  history_recovery::history_recovery_commit);
  // Unlike git_set_identity, this entry passes neither a database nor a project id.
  table.implement("git_set_global_identity_if_absent", {},
                  project::git_set_global_identity_if_absent);
  table.implement("workspace_save_to_history", {"app", "projectId", "message", "paths"},
                  workspace_save_to_history);
  // The sync handlers are declared with an AppHandle, so their first argument is app and not db as
  // in the views further down.
  table.implement("git_sync_status", {"app", "projectId"}, git_sync_status);
  table.implement("git_quick_commit", {"app", "projectId", "message"}, git_quick_commit);
  table.implement("git_push", {"app", "projectId"}, git_push);
  table.implement("git_publish_origin", {"app", "projectId", "httpsUrl", "branch"},
                  git_publish_origin);
  table.implement("git_pull", {"app", "projectId"}, git_pull);
  // The workspace pull and push have handlers of their own, separate from git_pull and git_push,
  // although the argument lists are the same.
  table.implement("workspace_git_pull", {"app", "projectId"}, workspace_git_pull);
  table.implement("workspace_git_push", {"app", "projectId"}, workspace_git_push);
  table.implement("workspace_git_repo_read", {"app", "projectId"}, workspace_git_repo_read);
  table.implement("workspace_git_bind_repo", {"app", "projectId", "expected"},
                  workspace_git_bind_repo);
  // The read-only git views: none takes the lease or a lock.
  table.implement("project_recent_commits", {"db", "projectId", "limit"},
                  git_views::project_recent_commits);
  table.implement("project_commit_detail", {"db", "projectId", "sha"},
                  git_views::project_commit_detail);
  table.implement("project_origin_github_slug", {"db", "projectId"},
                  git_views::project_origin_github_slug);
  table.implement("project_card_commits", {"db", "projectId"}, git_views::project_card_commits);
  // A similar name, workspace_git_status, is registered below with a different handler, so the two
  // must not be merged or swapped.
  table.implement("project_git_status", {"db", "projectId"}, git_views::project_git_status);
  table.implement("workspace_git_log", {"db", "projectId", "scope"},
                  workspace_git::workspace_git_log);
  table.implement("workspace_git_scope_counts", {"db", "projectId"},
                  workspace_git::workspace_git_scope_counts);
  table.implement("workspace_git_show_files", {"db", "projectId", "sha"},
                  workspace_git::workspace_git_show_files);
  table.implement("workspace_git_show_patch", {"db", "projectId", "sha", "path"},
                  workspace_git::workspace_git_show_patch);
  table.implement("workspace_repo_changes_since", {"db", "projectId", "sinceMs", "untilMs"},
                  workspace_git::workspace_repo_changes_since);
  table.implement("workspace_repo_head_count", {"db", "projectId"},
                  workspace_git::workspace_repo_head_count);
  table.implement("workspace_git_status", {"db", "projectId"},
                  workspace_git::workspace_git_status);
  table.implement("workspace_git_branches", {"db", "projectId"},
                  workspace_git::workspace_git_branches);
  table.implement("workspace_git_history", {"db", "projectId"},
                  workspace_git::workspace_git_history);
}

}  // namespace qb::commands
