ALTER TABLE projects ADD COLUMN quality_tier TEXT NOT NULL DEFAULT 'standard'
    CHECK (quality_tier IN ('draft', 'standard', 'max'));

-- The plan and goal check gates record their outcomes in the ledger.
CREATE TABLE planning_ledger_v2 (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    event_type TEXT NOT NULL
        CONSTRAINT chk_event_type CHECK (event_type IN (
            'decision', 'phase_transition', 'card_transition', 'criteria_declared', 'run_started', 'run_completed', 'milestone_transition', 'system',
            'plan_check_pass', 'plan_check_fail', 'plan_check_skipped', 'plan_check_approved', 'goal_check_pass', 'goal_check_fail', 'goal_check_skipped', 'goal_check_approved', 'tier_skipped_plan_check', 'tier_skipped_goal_check'
        )),
    actor TEXT NOT NULL DEFAULT 'system',
    recorded_at TEXT NOT NULL DEFAULT (datetime('now')),
    payload_json TEXT NOT NULL DEFAULT '{}'
);

INSERT INTO planning_ledger_v2 (id, project_id, event_type, actor, recorded_at, payload_json)
SELECT id, project_id, event_type, actor, recorded_at, payload_json
FROM planning_ledger;

DROP TABLE planning_ledger;
ALTER TABLE planning_ledger_v2 RENAME TO planning_ledger;

CREATE INDEX idx_ledger_project_recorded ON planning_ledger(project_id, recorded_at DESC);
CREATE INDEX idx_ledger_project_type ON planning_ledger(project_id, event_type);
