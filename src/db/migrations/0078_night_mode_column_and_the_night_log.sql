-- Night mode is permission_level 'autonomous' together with night_mode 1.
ALTER TABLE project_state ADD COLUMN night_mode INTEGER NOT NULL DEFAULT 0
    CHECK (night_mode IN (0, 1));

-- project_id is a plain value: the morning list stays when a project is closed or deleted.
CREATE TABLE night_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL,
    at INTEGER NOT NULL,
    kind TEXT NOT NULL
        CHECK (kind IN ('started', 'ended', 'parked', 'decided')),
    subject TEXT NOT NULL,
    detail TEXT
);

CREATE INDEX idx_night_log_project_at ON night_log(project_id, at);
