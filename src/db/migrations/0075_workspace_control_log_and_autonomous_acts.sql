CREATE TABLE workspace_control_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL,
    at INTEGER NOT NULL,
    kind TEXT NOT NULL
        CHECK (kind IN ('ai-permissions', 'stop')),
    old_level TEXT
        CHECK (old_level IS NULL OR old_level IN ('careful', 'balanced', 'autonomous')),
    new_level TEXT
        CHECK (new_level IS NULL OR new_level IN ('careful', 'balanced', 'autonomous')),
    via TEXT
        CHECK (via IS NULL OR via IN ('chip', 'switcher', 'default', 'app')),
    lane_kind TEXT,
    agent_id TEXT,
    tool TEXT,
    what TEXT,
    sentence_key TEXT,
    commits INTEGER,
    unsaved INTEGER
);

CREATE INDEX idx_workspace_control_log_project_at ON workspace_control_log(project_id, at);

-- One row per always-confirm tool that ran without a prompt on the agent path.
CREATE TABLE autonomous_acts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL,
    at INTEGER NOT NULL,
    tool TEXT NOT NULL,
    gate TEXT NOT NULL
        CHECK (gate IN ('sidecar')),
    outcome TEXT NOT NULL
        CHECK (outcome IN ('started', 'ran', 'failed')),
    finished_at INTEGER
);

CREATE INDEX idx_autonomous_acts_project_at ON autonomous_acts(project_id, at);
