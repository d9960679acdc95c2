ALTER TABLE projects ADD COLUMN template TEXT;
ALTER TABLE projects ADD COLUMN archived INTEGER NOT NULL DEFAULT 0
    CHECK (archived IN (0, 1));

CREATE INDEX idx_projects_archived ON projects(archived);
