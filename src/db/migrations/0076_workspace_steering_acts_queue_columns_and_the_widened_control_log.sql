-- The control log gains the planner, phase and queue events; rows keep their ids.
CREATE TABLE workspace_control_log_v76 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL,
    at INTEGER NOT NULL,
    kind TEXT NOT NULL
        CHECK (kind IN ('ai-permissions', 'stop', 'planner-answer', 'phase-cut', 'phase-later', 'queue')),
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
    unsaved INTEGER,
    phase TEXT,
    step_verb TEXT,
    header TEXT,
    labels_json TEXT,
    phase_name TEXT,
    outcome TEXT
        CHECK (outcome IS NULL OR outcome IN ('done', 'cancelled', 'refused', 'failed')),
    commit_hash TEXT,
    snapshot_dir TEXT,
    failed_check TEXT,
    queue_id TEXT,
    queue_event TEXT
        CHECK (queue_event IS NULL OR queue_event IN ('queued', 'started', 'stale', 'removed')),
    stale_reason TEXT
        CHECK (stale_reason IS NULL OR stale_reason IN ('busy', 'moved-on', 'app-closed', 'level-changed', 'late'))
);

INSERT INTO workspace_control_log_v76 (
    id, project_id, at, kind, old_level, new_level, via, lane_kind, agent_id, tool, what,
    sentence_key, commits, unsaved
)
SELECT
    id, project_id, at, kind, old_level, new_level, via, lane_kind, agent_id, tool, what,
    sentence_key, commits, unsaved
FROM workspace_control_log;

DROP TABLE workspace_control_log;
ALTER TABLE workspace_control_log_v76 RENAME TO workspace_control_log;

CREATE INDEX idx_workspace_control_log_project_at ON workspace_control_log(project_id, at);

CREATE TABLE workspace_steer_acts (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    at INTEGER NOT NULL,
    kind TEXT NOT NULL
        CHECK (kind IN ('phase-cut', 'phase-later')),
    phase TEXT NOT NULL,
    phase_name TEXT,
    deadline_ms INTEGER NOT NULL,
    state TEXT NOT NULL
        CHECK (state IN ('held', 'cancelled', 'running', 'done', 'refused', 'failed')),
    failed_check TEXT,
    snapshot_dir TEXT,
    restore_command TEXT,
    hold_released_ms INTEGER,
    hold_release TEXT
        CHECK (hold_release IS NULL OR hold_release IN ('restored', 'kept'))
);

CREATE INDEX idx_workspace_steer_acts_project_at ON workspace_steer_acts(project_id, at);

-- workspace_queue points at projects, so it grows by ALTER rather than by a rebuild.
ALTER TABLE workspace_queue ADD COLUMN verb TEXT;
ALTER TABLE workspace_queue ADD COLUMN phase TEXT;
ALTER TABLE workspace_queue ADD COLUMN created_at INTEGER;
ALTER TABLE workspace_queue ADD COLUMN stale_reason TEXT
    CHECK (stale_reason IS NULL OR stale_reason IN ('busy', 'moved-on', 'app-closed', 'level-changed', 'late'));
ALTER TABLE workspace_queue ADD COLUMN permission_level TEXT
    CHECK (permission_level IS NULL OR permission_level IN ('careful', 'balanced', 'autonomous'));
