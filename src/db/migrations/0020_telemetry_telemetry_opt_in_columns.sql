ALTER TABLE user_preferences ADD COLUMN telemetry_enabled INTEGER NOT NULL DEFAULT 0
    CHECK (telemetry_enabled IN (0, 1));
ALTER TABLE user_preferences ADD COLUMN telemetry_decided_at TEXT;
