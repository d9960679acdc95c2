ALTER TABLE projects ADD COLUMN art_seats_json TEXT;

-- The art tab joins the workspace views.
CREATE TABLE project_state_v7 (
    project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
    workspace_view TEXT NOT NULL DEFAULT 'chat'
        CHECK (workspace_view IN ('chat', 'course', 'preview', 'pieces', 'memory', 'health', 'design', 'bible', 'art')),
    device TEXT NOT NULL DEFAULT 'web'
        CHECK (device IN ('web', 'phone', 'tablet', 'desktop')),
    runtime TEXT NOT NULL DEFAULT 'web',
    mode TEXT NOT NULL DEFAULT 'developer'
        CHECK (mode IN ('developer', 'plain', 'mentor')),
    time_machine_expanded INTEGER NOT NULL DEFAULT 0
        CHECK (time_machine_expanded IN (0, 1)),
    terminal_expanded INTEGER NOT NULL DEFAULT 0
        CHECK (terminal_expanded IN (0, 1)),
    conversation_width INTEGER NOT NULL DEFAULT 440
        CHECK (conversation_width BETWEEN 320 AND 900),
    device_frame TEXT NOT NULL DEFAULT 'web'
        CHECK (device_frame IN ('web', 'phone', 'tablet', 'desktop')),
    inspect_enabled INTEGER NOT NULL DEFAULT 0
        CHECK (inspect_enabled IN (0, 1)),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    selected_piece_id TEXT,
    auto_start_preview INTEGER NOT NULL DEFAULT 1
        CHECK (auto_start_preview IN (0, 1)),
    permission_level TEXT NOT NULL DEFAULT 'careful'
        CHECK (permission_level IN ('careful', 'balanced', 'autonomous')),
    autonomous_confirmed INTEGER NOT NULL DEFAULT 0
        CHECK (autonomous_confirmed IN (0, 1)),
    model_strategy TEXT NOT NULL DEFAULT 'max'
        CHECK (model_strategy IN ('max', 'smart', 'economy', 'smart-alloy', 'economy-alloy')),
    model_tier_prefs_json TEXT NOT NULL DEFAULT '{}'
);

INSERT INTO project_state_v7 (
    project_id, workspace_view, device, runtime, mode, time_machine_expanded,
    terminal_expanded, conversation_width, device_frame, inspect_enabled, created_at,
    updated_at, selected_piece_id, auto_start_preview, permission_level, autonomous_confirmed,
    model_strategy, model_tier_prefs_json
)
SELECT
    project_id, workspace_view, device, runtime, mode, time_machine_expanded,
    terminal_expanded, conversation_width, device_frame, inspect_enabled, created_at,
    updated_at, selected_piece_id, auto_start_preview, permission_level, autonomous_confirmed,
    model_strategy, model_tier_prefs_json
FROM project_state;

DROP TABLE project_state;
ALTER TABLE project_state_v7 RENAME TO project_state;

CREATE INDEX idx_project_state_workspace_view ON project_state(workspace_view);

-- Generation counts live here, out of reach of the agent-writable asset list.
CREATE TABLE art_generations (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    seat TEXT NOT NULL
        CHECK (seat IN ('image', 'model')),
    asset_id TEXT NOT NULL,
    version_n INTEGER NOT NULL,
    local_day TEXT NOT NULL,
    started_at TEXT NOT NULL,
    counted INTEGER NOT NULL DEFAULT 1
        CHECK (counted IN (0, 1))
);

CREATE INDEX idx_art_generations_day ON art_generations(project_id, seat, local_day);

-- What the program itself wrote into a target file; only the program writes this table.
CREATE TABLE art_target_provenance (
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    asset_id TEXT NOT NULL,
    target_key TEXT NOT NULL,
    kind TEXT NOT NULL
        CHECK (kind IN ('placeholder', 'approved')),
    sha256 TEXT NOT NULL
        CHECK (length(sha256) = 64),
    version_n INTEGER,
    recorded_at TEXT NOT NULL,
    PRIMARY KEY (project_id, asset_id, target_key)
);
