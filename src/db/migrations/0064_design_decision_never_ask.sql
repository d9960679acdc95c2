ALTER TABLE projects ADD COLUMN design_decision_never_ask INTEGER NOT NULL DEFAULT 0
    CHECK (design_decision_never_ask IN (0, 1));
