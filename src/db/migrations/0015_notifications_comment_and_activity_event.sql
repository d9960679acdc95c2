CREATE TABLE comment (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    share_id TEXT,
    author TEXT NOT NULL
        CHECK (author IN ('user', 'agent')),
    agent TEXT
        CHECK (agent IN ('claude', 'codex', 'gemini', 'local')),
    agent_role TEXT
        CHECK (agent_role IN ('reviewer', 'auditor', 'watcher', 'supervisor')),
    element_ref TEXT NOT NULL,
    severity TEXT NOT NULL DEFAULT 'info'
        CHECK (severity IN ('info', 'warn', 'fix')),
    body TEXT NOT NULL,
    fix_patch TEXT,
    base_git_sha TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    resolved_at TEXT
);

CREATE INDEX idx_comment_project ON comment(project_id, created_at DESC);

-- project_id is a plain value: the inbox keeps its rows when a project goes.
CREATE TABLE activity_event (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    project_id TEXT,
    kind TEXT NOT NULL
        CHECK (kind IN ('build_done', 'build_failed', 'phase_done', 'mention', 'remix', 'limit',
                        'agent_done', 'human_comment', 'agent_comment')),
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

CREATE INDEX idx_activity_user_unread ON activity_event(user_id, created_at DESC) WHERE read_at IS NULL;
