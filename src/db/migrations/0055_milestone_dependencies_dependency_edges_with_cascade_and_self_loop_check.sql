-- A row reads: milestone_id depends on depends_on_milestone_id. Longer cycles are
-- refused by the writer; a CHECK can only refuse the self-loop.
CREATE TABLE milestone_dependencies (
    milestone_id TEXT NOT NULL REFERENCES milestones(id) ON DELETE CASCADE,
    depends_on_milestone_id TEXT NOT NULL REFERENCES milestones(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (milestone_id, depends_on_milestone_id),
    CONSTRAINT chk_no_self_dependency CHECK (milestone_id <> depends_on_milestone_id)
);

CREATE INDEX idx_milestone_deps_depends_on ON milestone_dependencies(depends_on_milestone_id);
