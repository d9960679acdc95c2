ALTER TABLE project_state ADD COLUMN device_frame TEXT NOT NULL DEFAULT 'web'
    CHECK (device_frame IN ('web', 'phone', 'tablet', 'desktop'));
ALTER TABLE project_state ADD COLUMN inspect_enabled INTEGER NOT NULL DEFAULT 0
    CHECK (inspect_enabled IN (0, 1));
