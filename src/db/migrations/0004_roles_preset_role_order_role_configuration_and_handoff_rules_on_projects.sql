ALTER TABLE projects ADD COLUMN preset TEXT NOT NULL DEFAULT 'solo';
ALTER TABLE projects ADD COLUMN role_order_json TEXT NOT NULL DEFAULT '["coder"]';
ALTER TABLE projects ADD COLUMN role_config_json TEXT NOT NULL DEFAULT '{"coder":{"agent":"claude","plugins":[]}}';
ALTER TABLE projects ADD COLUMN handoff_rules_json TEXT NOT NULL DEFAULT '{}';

-- A project that ran on another agent keeps that agent in the Coder seat.
UPDATE projects
SET role_config_json = json_object('coder', json_object('agent', default_agent_id, 'plugins', json_array()))
WHERE default_agent_id IS NOT NULL AND default_agent_id <> 'claude';
