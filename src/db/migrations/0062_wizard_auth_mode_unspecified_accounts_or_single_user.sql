ALTER TABLE projects ADD COLUMN auth_mode TEXT NOT NULL DEFAULT 'unspecified'
    CHECK (auth_mode IN ('unspecified', 'accounts', 'single_user'));
