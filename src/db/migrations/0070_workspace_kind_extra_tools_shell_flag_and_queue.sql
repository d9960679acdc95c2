ALTER TABLE projects ADD COLUMN kind TEXT
    CHECK (kind IN ('game', 'app', 'web'));
ALTER TABLE projects ADD COLUMN extra_tools_json TEXT NOT NULL DEFAULT '[]';
-- NULL follows the build's default.
ALTER TABLE projects ADD COLUMN workspace_shell INTEGER
    CHECK (workspace_shell IN (0, 1));

-- state has no CHECK: the writer holds queued, started, stale and removed.
CREATE TABLE workspace_queue (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    what TEXT NOT NULL,
    agent TEXT,
    run_at INTEGER,
    window_reset INTEGER NOT NULL DEFAULT 0,
    decision_key TEXT,
    state TEXT NOT NULL DEFAULT 'queued'
);

CREATE INDEX idx_workspace_queue_project ON workspace_queue(project_id, state);
