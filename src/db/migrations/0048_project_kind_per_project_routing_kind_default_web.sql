ALTER TABLE projects ADD COLUMN project_kind TEXT NOT NULL DEFAULT 'web'
    CHECK (project_kind IN ('web', 'unreal', 'other'));
