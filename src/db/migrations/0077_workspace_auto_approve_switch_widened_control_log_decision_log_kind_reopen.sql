-- The control log records auto-approve switches; rows keep their ids.
CREATE TABLE workspace_control_log_v77 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL,
    at INTEGER NOT NULL,
    kind TEXT NOT NULL
        CHECK (kind IN ('ai-permissions', 'stop', 'planner-answer', 'phase-cut', 'phase-later', 'queue', 'auto-approve')),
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
        CHECK (stale_reason IS NULL OR stale_reason IN ('busy', 'moved-on', 'app-closed', 'level-changed', 'late')),
    old_value TEXT
        CHECK (old_value IS NULL OR old_value IN ('on', 'off')),
    new_value TEXT
        CHECK (new_value IS NULL OR new_value IN ('on', 'off'))
);

INSERT INTO workspace_control_log_v77 (
    id, project_id, at, kind, old_level, new_level, via, lane_kind, agent_id, tool, what,
    sentence_key, commits, unsaved, phase, step_verb, header, labels_json, phase_name, outcome,
    commit_hash, snapshot_dir, failed_check, queue_id, queue_event, stale_reason
)
SELECT
    id, project_id, at, kind, old_level, new_level, via, lane_kind, agent_id, tool, what,
    sentence_key, commits, unsaved, phase, step_verb, header, labels_json, phase_name, outcome,
    commit_hash, snapshot_dir, failed_check, queue_id, queue_event, stale_reason
FROM workspace_control_log;

DROP TABLE workspace_control_log;
ALTER TABLE workspace_control_log_v77 RENAME TO workspace_control_log;

CREATE INDEX idx_workspace_control_log_project_at ON workspace_control_log(project_id, at);

-- A decision can be reopened; rows keep their seq.
CREATE TABLE workspace_decision_log_v77 (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    decision_id TEXT NOT NULL UNIQUE,
    project_id TEXT NOT NULL,
    tool TEXT NOT NULL
        CHECK (tool IN ('art', 'code')),
    item TEXT NOT NULL,
    kind TEXT NOT NULL
        CHECK (kind IN ('approve', 'choose', 'not-now', 'send-back', 'go-back', 'undo', 'approve-batch', 'reopen')),
    undoes TEXT,
    file_name TEXT NOT NULL,
    record_json TEXT NOT NULL,
    request_key TEXT NOT NULL,
    undo_deadline_ms INTEGER NOT NULL,
    phase TEXT NOT NULL
        CHECK (phase IN ('prepared', 'published', 'aborted', 'unqueued')),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (project_id, request_key)
);

INSERT INTO workspace_decision_log_v77 (
    seq, decision_id, project_id, tool, item, kind, undoes, file_name, record_json,
    request_key, undo_deadline_ms, phase, created_at, updated_at
)
SELECT
    seq, decision_id, project_id, tool, item, kind, undoes, file_name, record_json,
    request_key, undo_deadline_ms, phase, created_at, updated_at
FROM workspace_decision_log;

DROP TABLE workspace_decision_log;
ALTER TABLE workspace_decision_log_v77 RENAME TO workspace_decision_log;

CREATE INDEX idx_workspace_decision_log_item ON workspace_decision_log(project_id, tool, item, seq);
CREATE INDEX idx_workspace_decision_log_phase ON workspace_decision_log(project_id, phase);

-- The switch lives in the database so that no project file or tool call can turn it on.
CREATE TABLE workspace_auto_approve (
    project_id TEXT NOT NULL,
    tool TEXT NOT NULL,
    enabled INTEGER NOT NULL
        CHECK (enabled IN (0, 1)),
    changed_at INTEGER NOT NULL,
    PRIMARY KEY (project_id, tool)
);
