-- One manifest may install several kinds for one agent, and a plug-in may be
-- installed per role: the unique key grows from (agent_id, plugin_id).
CREATE TABLE plugin_installs_new (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    plugin_id TEXT NOT NULL,
    command TEXT NOT NULL,
    installed_at INTEGER NOT NULL DEFAULT (unixepoch()),
    plugin_version TEXT NOT NULL DEFAULT '',
    executable_path TEXT NOT NULL DEFAULT '',
    manifest_json TEXT NOT NULL DEFAULT '{}',
    kind TEXT NOT NULL DEFAULT 'mcp_server',
    role_id TEXT,
    UNIQUE (plugin_id, agent_id, role_id, kind)
);

INSERT INTO plugin_installs_new (
    id, agent_id, plugin_id, command, installed_at,
    plugin_version, executable_path, manifest_json, kind, role_id
)
SELECT
    id, agent_id, plugin_id, command, installed_at,
    plugin_version, executable_path, manifest_json, kind, role_id
FROM plugin_installs;

DROP TABLE plugin_installs;
ALTER TABLE plugin_installs_new RENAME TO plugin_installs;

CREATE INDEX idx_plugin_installs_role ON plugin_installs(role_id);
CREATE INDEX idx_plugin_installs_kind ON plugin_installs(kind);

-- The unique key never matches two NULL role ids, so installs for the agent
-- program itself need their own key to refuse a second identical install.
CREATE UNIQUE INDEX idx_plugin_installs_agent_level ON plugin_installs(plugin_id, agent_id, kind)
    WHERE role_id IS NULL;
