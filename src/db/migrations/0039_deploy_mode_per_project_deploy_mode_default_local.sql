-- local means no online resources: cloud-changing tools are refused for the project.
ALTER TABLE projects ADD COLUMN deploy_mode TEXT NOT NULL DEFAULT 'local'
    CHECK (deploy_mode IN ('local', 'web'));
