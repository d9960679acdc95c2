-- Invites are kept locally: no mail is sent and nothing is synchronised.
CREATE TABLE project_collaborators (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    email TEXT NOT NULL,
    role TEXT NOT NULL
        CHECK (role IN ('Admin', 'Member')),
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'accepted')),
    created_at INTEGER NOT NULL DEFAULT (unixepoch()),
    UNIQUE (project_id, email)
);

CREATE INDEX idx_project_collaborators_project ON project_collaborators(project_id);
