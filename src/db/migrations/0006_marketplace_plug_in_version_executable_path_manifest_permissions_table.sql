ALTER TABLE mcp_plugin_installs ADD COLUMN plugin_version TEXT NOT NULL DEFAULT '';
ALTER TABLE mcp_plugin_installs ADD COLUMN executable_path TEXT NOT NULL DEFAULT '';
ALTER TABLE mcp_plugin_installs ADD COLUMN manifest_json TEXT NOT NULL DEFAULT '{}';

CREATE TABLE mcp_plugin_permissions (
    plugin_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    scope TEXT NOT NULL DEFAULT 'plugin',
    decision TEXT NOT NULL,
    decided_at INTEGER NOT NULL DEFAULT (unixepoch()),
    PRIMARY KEY (plugin_id, agent_id, scope)
);

CREATE INDEX idx_mcp_plugin_permissions_agent ON mcp_plugin_permissions(agent_id);
