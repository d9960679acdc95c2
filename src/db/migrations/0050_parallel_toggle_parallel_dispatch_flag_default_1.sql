ALTER TABLE projects ADD COLUMN parallel_enabled INTEGER NOT NULL DEFAULT 1
    CHECK (parallel_enabled IN (0, 1));
