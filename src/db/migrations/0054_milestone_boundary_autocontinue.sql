ALTER TABLE projects ADD COLUMN milestone_boundary_autocontinue INTEGER NOT NULL DEFAULT 0
    CHECK (milestone_boundary_autocontinue IN (0, 1));
