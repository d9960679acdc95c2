-- A definition's reach moves out of the row: global definitions become connect-by-default
-- and are attached to every project; project definitions are attached to their project.
-- The order matters: the activation table may only point at the rebuilt table.
CREATE TABLE custom_mcp_scope_staging_060 (
    server_id TEXT NOT NULL PRIMARY KEY,
    old_scope TEXT NOT NULL,
    old_project_id TEXT
);

INSERT INTO custom_mcp_scope_staging_060 (server_id, old_scope, old_project_id)
SELECT id, scope, project_id
FROM custom_mcp_servers;

CREATE TABLE custom_mcp_servers_new (
    id TEXT NOT NULL PRIMARY KEY,
    name TEXT NOT NULL,
    transport TEXT NOT NULL
        CHECK (transport IN ('stdio', 'http')),
    url TEXT,
    command TEXT,
    args TEXT NOT NULL DEFAULT '[]',
    env TEXT NOT NULL DEFAULT '{}',
    agent_ids TEXT NOT NULL DEFAULT '[]',
    connect_by_default INTEGER NOT NULL DEFAULT 0
        CHECK (connect_by_default IN (0, 1)),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT INTO custom_mcp_servers_new (
    id, name, transport, url, command, args, env, agent_ids,
    connect_by_default, created_at, updated_at
)
SELECT
    id, name, transport, url, command, args, env, agent_ids,
    CASE WHEN scope = 'global' THEN 1 ELSE 0 END, created_at, updated_at
FROM custom_mcp_servers;

-- Both old indexes name the dropped scope column, so they are not created again.
DROP TABLE custom_mcp_servers;
ALTER TABLE custom_mcp_servers_new RENAME TO custom_mcp_servers;

CREATE INDEX idx_custom_mcp_connect_by_default ON custom_mcp_servers(connect_by_default);

CREATE TABLE custom_mcp_server_projects (
    server_id TEXT NOT NULL REFERENCES custom_mcp_servers(id) ON DELETE CASCADE,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (server_id, project_id)
);

CREATE INDEX idx_custom_mcp_server_projects_project ON custom_mcp_server_projects(project_id);

INSERT OR IGNORE INTO custom_mcp_server_projects (server_id, project_id)
SELECT s.server_id, p.id
FROM custom_mcp_scope_staging_060 s
CROSS JOIN projects p
WHERE s.old_scope = 'global';

-- A definition of a project that no longer exists stays in the library, attached to nothing.
INSERT OR IGNORE INTO custom_mcp_server_projects (server_id, project_id)
SELECT s.server_id, s.old_project_id
FROM custom_mcp_scope_staging_060 s
WHERE s.old_scope = 'project'
    AND s.old_project_id IS NOT NULL
    AND EXISTS (SELECT 1 FROM projects p WHERE p.id = s.old_project_id);

DROP TABLE custom_mcp_scope_staging_060;
