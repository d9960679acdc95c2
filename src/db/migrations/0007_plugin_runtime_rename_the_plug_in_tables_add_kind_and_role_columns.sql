ALTER TABLE mcp_plugin_installs RENAME TO plugin_installs;
ALTER TABLE plugin_installs ADD COLUMN kind TEXT NOT NULL DEFAULT 'mcp_server';
ALTER TABLE plugin_installs ADD COLUMN role_id TEXT;
CREATE INDEX idx_plugin_installs_role ON plugin_installs(role_id);
CREATE INDEX idx_plugin_installs_kind ON plugin_installs(kind);

ALTER TABLE mcp_plugin_permissions RENAME TO plugin_permissions;
ALTER TABLE plugin_permissions ADD COLUMN plugin_kind TEXT NOT NULL DEFAULT 'mcp_server';
