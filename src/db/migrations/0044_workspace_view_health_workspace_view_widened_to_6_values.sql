-- The health tab joins the workspace views.
CREATE TABLE project_state_v4 (
    project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
    workspace_view TEXT NOT NULL DEFAULT 'chat'
        CHECK (workspace_view IN ('chat', 'course', 'preview', 'pieces', 'memory', 'health')),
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
        CHECK (model_strategy IN ('max', 'smart', 'economy', 'smart-alloy', 'economy-alloy'))
);

INSERT INTO project_state_v4 (
    project_id, workspace_view, device, runtime, mode, time_machine_expanded,
    terminal_expanded, conversation_width, device_frame, inspect_enabled, created_at,
    updated_at, selected_piece_id, auto_start_preview, permission_level, autonomous_confirmed,
    model_strategy
)
SELECT
    project_id, workspace_view, device, runtime, mode, time_machine_expanded,
    terminal_expanded, conversation_width, device_frame, inspect_enabled, created_at,
    updated_at, selected_piece_id, auto_start_preview, permission_level, autonomous_confirmed,
    model_strategy
FROM project_state;

DROP TABLE project_state;
ALTER TABLE project_state_v4 RENAME TO project_state;

CREATE INDEX idx_project_state_workspace_view ON project_state(workspace_view);
