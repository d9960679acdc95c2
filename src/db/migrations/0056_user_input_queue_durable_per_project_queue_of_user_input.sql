-- Kept apart from pipeline_snapshot so that neither a crash nor a Stop loses typed input.
CREATE TABLE user_input_queue (
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    item_id TEXT NOT NULL,
    body TEXT NOT NULL,
    preview TEXT NOT NULL,
    position INTEGER NOT NULL,
    enqueued_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (project_id, item_id)
);

CREATE INDEX idx_user_input_queue_order ON user_input_queue(project_id, position);
