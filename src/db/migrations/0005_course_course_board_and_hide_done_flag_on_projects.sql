ALTER TABLE projects ADD COLUMN course_phases_json TEXT NOT NULL DEFAULT '[]';
ALTER TABLE projects ADD COLUMN course_collapsed_done INTEGER NOT NULL DEFAULT 1;
