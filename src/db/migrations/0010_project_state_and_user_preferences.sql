CREATE TABLE project_state (
    project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
    workspace_view TEXT NOT NULL DEFAULT 'chat'
        CHECK (workspace_view IN ('chat', 'course', 'preview', 'pieces')),
    device TEXT NOT NULL DEFAULT 'web'
        CHECK (device IN ('web', 'phone', 'tablet', 'desktop')),
    runtime TEXT NOT NULL DEFAULT 'web',
    mode TEXT NOT NULL DEFAULT 'mentor'
        CHECK (mode IN ('developer', 'plain', 'mentor')),
    time_machine_expanded INTEGER NOT NULL DEFAULT 0,
    terminal_expanded INTEGER NOT NULL DEFAULT 0,
    conversation_width INTEGER NOT NULL DEFAULT 480,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_project_state_workspace_view ON project_state(workspace_view);

CREATE TABLE user_preferences (
    user_id TEXT PRIMARY KEY,
    theme TEXT NOT NULL DEFAULT 'dark'
        CHECK (theme IN ('dark', 'light')),
    accent TEXT NOT NULL DEFAULT 'violet'
        CHECK (accent IN ('violet', 'amber', 'mint')),
    density TEXT NOT NULL DEFAULT 'cozy'
        CHECK (density IN ('compact', 'cozy', 'roomy')),
    sidebar_collapsed INTEGER NOT NULL DEFAULT 0,
    home_view TEXT NOT NULL DEFAULT 'grid'
        CHECK (home_view IN ('grid', 'stream', 'bays')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
