-- apply_fix joins the kinds, so that an applied fix shows in the inbox.
CREATE TABLE activity_event_new (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    project_id TEXT,
    kind TEXT NOT NULL
        CHECK (kind IN ('build_done', 'build_failed', 'phase_done', 'mention', 'remix', 'limit',
                        'agent_done', 'human_comment', 'agent_comment', 'apply_fix')),
    severity TEXT NOT NULL DEFAULT 'info'
        CHECK (severity IN ('info', 'warn', 'fix', 'success')),
    agent TEXT
        CHECK (agent IN ('claude', 'codex', 'gemini', 'local')),
    title TEXT NOT NULL,
    sub TEXT,
    element_ref TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    read_at TEXT
);

INSERT INTO activity_event_new (
    id, user_id, project_id, kind, severity, agent, title, sub, element_ref, created_at, read_at
)
SELECT
    id, user_id, project_id, kind, severity, agent, title, sub, element_ref, created_at, read_at
FROM activity_event;

DROP TABLE activity_event;
ALTER TABLE activity_event_new RENAME TO activity_event;

CREATE INDEX idx_activity_user_unread ON activity_event(user_id, created_at DESC) WHERE read_at IS NULL;
