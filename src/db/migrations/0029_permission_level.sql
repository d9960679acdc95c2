ALTER TABLE project_state ADD COLUMN permission_level TEXT NOT NULL DEFAULT 'careful'
    CHECK (permission_level IN ('careful', 'balanced', 'autonomous'));
ALTER TABLE project_state ADD COLUMN autonomous_confirmed INTEGER NOT NULL DEFAULT 0
    CHECK (autonomous_confirmed IN (0, 1));
