ALTER TABLE projects ADD COLUMN soft_closed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE projects ADD COLUMN last_active_at INTEGER NOT NULL DEFAULT 0;

-- Existing projects keep their recency order.
UPDATE projects SET last_active_at = last_opened_at;

CREATE INDEX idx_projects_last_active ON projects(last_active_at DESC);
CREATE INDEX idx_projects_soft_closed ON projects(soft_closed, last_active_at DESC);
