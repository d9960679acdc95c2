ALTER TABLE project_state ADD COLUMN auto_start_preview INTEGER NOT NULL DEFAULT 0
    CHECK (auto_start_preview IN (0, 1));
