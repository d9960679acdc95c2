-- scope 'project' definitions name their project in project_id, a plain value.
CREATE TABLE custom_mcp_servers (
    id TEXT NOT NULL PRIMARY KEY,
    name TEXT NOT NULL,
    transport TEXT NOT NULL
        CHECK (transport IN ('stdio', 'http')),
    url TEXT,
    command TEXT,
    args TEXT NOT NULL DEFAULT '[]',
    env TEXT NOT NULL DEFAULT '{}',
    scope TEXT NOT NULL
        CHECK (scope IN ('global', 'project')),
    project_id TEXT,
    agent_ids TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_custom_mcp_servers_scope_project ON custom_mcp_servers(scope, project_id);
CREATE INDEX idx_custom_mcp_servers_scope_agents ON custom_mcp_servers(scope, agent_ids);
