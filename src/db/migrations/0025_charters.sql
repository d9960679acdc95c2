ALTER TABLE projects ADD COLUMN role_charters_json TEXT NOT NULL DEFAULT '{}';
