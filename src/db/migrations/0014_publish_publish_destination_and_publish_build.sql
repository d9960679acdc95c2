CREATE TABLE publish_destination (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    kind TEXT NOT NULL
        CHECK (kind IN ('web', 'ios', 'android', 'desktop')),
    provider TEXT NOT NULL
        CHECK (provider IN ('vercel', 'cf_pages', 'coming_soon')),
    config_json TEXT NOT NULL DEFAULT '{}',
    state TEXT NOT NULL DEFAULT 'draft'
        CHECK (state IN ('draft', 'building', 'pending', 'live', 'failed')),
    current_build_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX idx_publish_destination_project_kind ON publish_destination(project_id, kind);

CREATE TABLE publish_build (
    id TEXT PRIMARY KEY,
    destination_id TEXT NOT NULL REFERENCES publish_destination(id) ON DELETE CASCADE,
    state TEXT NOT NULL DEFAULT 'queued'
        CHECK (state IN ('queued', 'installing', 'building', 'optimizing', 'deploying', 'success', 'failed')),
    build_url TEXT,
    deploy_url TEXT,
    diff_summary TEXT,
    started_at TEXT NOT NULL DEFAULT (datetime('now')),
    finished_at TEXT
);

CREATE INDEX idx_publish_build_destination_started ON publish_build(destination_id, started_at DESC);
