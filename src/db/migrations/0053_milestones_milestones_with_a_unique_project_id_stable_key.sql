-- stable_key is a milestone's lasting identity: replays insert with do-nothing on conflict.
CREATE TABLE milestones (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    title TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'active'
        CONSTRAINT chk_milestone_status CHECK (status IN ('pending', 'active', 'done', 'archived')),
    sort_order INTEGER NOT NULL DEFAULT 0,
    stable_key TEXT NOT NULL DEFAULT 'default',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    completed_at TEXT,
    UNIQUE (project_id, stable_key)
);

CREATE INDEX idx_milestones_project ON milestones(project_id, sort_order);
