CREATE TABLE piece (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    kind TEXT NOT NULL
        CHECK (kind IN ('auth', 'database', 'payments', 'email', 'storage', 'push', 'cron', 'autotest')),
    state TEXT NOT NULL DEFAULT 'unset'
        CHECK (state IN ('unset', 'setup', 'live')),
    provider TEXT,
    config_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Writers upsert on (project_id, kind), so a second set-up run finds the same row.
CREATE UNIQUE INDEX idx_piece_project_kind ON piece(project_id, kind);

ALTER TABLE project_state ADD COLUMN selected_piece_id TEXT;
