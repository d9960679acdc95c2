CREATE TABLE projects (
    id TEXT PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    default_agent_id TEXT NOT NULL DEFAULT 'claude',
    preferred_model TEXT,
    include_ignored INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    last_opened_at INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE TABLE recent_paths (
    path TEXT PRIMARY KEY,
    project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
    opened_at INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE TABLE conversations (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    agent_id TEXT NOT NULL,
    claude_session_id TEXT,
    archived_at INTEGER,
    created_at INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE TABLE messages (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    agent_event_json TEXT NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE TABLE agent_sessions (
    id TEXT PRIMARY KEY,
    conversation_id TEXT REFERENCES conversations(id) ON DELETE SET NULL,
    agent_id TEXT NOT NULL,
    cli_session_id TEXT,
    pid INTEGER,
    spawned_at INTEGER NOT NULL DEFAULT (unixepoch()),
    ended_at INTEGER
);

CREATE TABLE mcp_plugin_installs (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    plugin_id TEXT NOT NULL,
    command TEXT NOT NULL,
    installed_at INTEGER NOT NULL DEFAULT (unixepoch()),
    UNIQUE (agent_id, plugin_id)
);

CREATE TABLE tweaks (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE project_files (
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    last_seen_at INTEGER NOT NULL DEFAULT (unixepoch()),
    PRIMARY KEY (project_id, relative_path)
);

-- pre_image is the file's content before the edit, kept for undo.
CREATE TABLE applied_diffs (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    message_id TEXT REFERENCES messages(id) ON DELETE SET NULL,
    file_path TEXT NOT NULL,
    pre_image TEXT NOT NULL,
    applied_at INTEGER NOT NULL DEFAULT (unixepoch()),
    reverted_at INTEGER
);

CREATE TABLE permission_rules (
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    tool_name TEXT NOT NULL,
    bash_prefix TEXT,
    decided_at INTEGER NOT NULL DEFAULT (unixepoch()),
    PRIMARY KEY (project_id, tool_name, bash_prefix)
);

CREATE TABLE processed_stripe_events (
    event_id TEXT PRIMARY KEY,
    processed_at INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE INDEX idx_projects_last_opened ON projects(last_opened_at DESC);
CREATE INDEX idx_recent_opened ON recent_paths(opened_at DESC);
CREATE INDEX idx_conv_project_active ON conversations(project_id, archived_at);
CREATE INDEX idx_messages_conv ON messages(conversation_id, created_at);
CREATE INDEX idx_applied_diffs_conv ON applied_diffs(conversation_id, applied_at DESC);
