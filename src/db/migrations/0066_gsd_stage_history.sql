-- project_id and conversation_id are plain values: the history outlives its project and chats.
-- Start and end writes both upsert the whole row on (project_id, stage_id).
CREATE TABLE gsd_stage_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL,
    stage_id TEXT NOT NULL,
    origin TEXT NOT NULL
        CHECK (origin IN ('chain', 'typed', 'start')),
    verb TEXT NOT NULL,
    phase TEXT NOT NULL,
    phase_name TEXT,
    seat TEXT NOT NULL,
    command TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    review_lanes_json TEXT,
    conversation_id TEXT,
    outcome TEXT NOT NULL
        CHECK (outcome IN ('running', 'finished', 'stopped', 'interrupted')),
    stop_reason_json TEXT,
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    UNIQUE (project_id, stage_id)
);

CREATE INDEX idx_gsd_stage_history_project ON gsd_stage_history(project_id, started_at DESC, id DESC);
