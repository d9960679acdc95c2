CREATE TABLE worktree (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    kind TEXT NOT NULL
        CHECK (kind IN ('peek', 'parallel', 'user')),
    branch_or_sha TEXT NOT NULL,
    path TEXT NOT NULL UNIQUE,
    port INTEGER,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_worktree_project_id ON worktree(project_id);
CREATE INDEX idx_worktree_kind ON worktree(kind);

ALTER TABLE user_preferences ADD COLUMN max_worktrees_per_project INTEGER NOT NULL DEFAULT 5;
ALTER TABLE user_preferences ADD COLUMN terminal_history_enabled INTEGER NOT NULL DEFAULT 0;
