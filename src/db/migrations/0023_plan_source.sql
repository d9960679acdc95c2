-- plan_source_set_explicitly = 1 keeps the open-project detection from switching the source.
ALTER TABLE projects ADD COLUMN plan_source_id TEXT NOT NULL DEFAULT 'manual';
ALTER TABLE projects ADD COLUMN plan_source_set_explicitly INTEGER NOT NULL DEFAULT 0;
