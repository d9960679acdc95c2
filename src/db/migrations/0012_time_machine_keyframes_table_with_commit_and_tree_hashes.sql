-- Thumbnails stay files on disk; a keyframe row only points at one.
CREATE TABLE keyframes (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    git_commit_sha TEXT NOT NULL,
    git_tree_sha TEXT NOT NULL,
    thumbnail_path TEXT NOT NULL,
    captured_at TEXT NOT NULL DEFAULT (datetime('now')),
    label TEXT,
    deleted_at TEXT
);

CREATE INDEX idx_keyframes_project_captured ON keyframes(project_id, captured_at DESC);
CREATE INDEX idx_keyframes_deleted_at ON keyframes(deleted_at) WHERE deleted_at IS NOT NULL;
