-- Recovery copy of a live pipeline; Stop deletes the row.
CREATE TABLE pipeline_snapshot (
    project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
    snapshot_json TEXT NOT NULL,
    snapshot_version INTEGER NOT NULL DEFAULT 1,
    resume_generation INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
