-- Append-only: a correction is a new row. A new event type needs a migration that
-- widens chk_event_type, since a write of an unknown type fails.
CREATE TABLE planning_ledger (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    event_type TEXT NOT NULL
        CONSTRAINT chk_event_type CHECK (event_type IN (
            'decision', 'phase_transition', 'card_transition', 'criteria_declared', 'run_started', 'run_completed', 'milestone_transition', 'system'
        )),
    actor TEXT NOT NULL DEFAULT 'system',
    recorded_at TEXT NOT NULL DEFAULT (datetime('now')),
    payload_json TEXT NOT NULL DEFAULT '{}'
);

CREATE INDEX idx_ledger_project_recorded ON planning_ledger(project_id, recorded_at DESC);
CREATE INDEX idx_ledger_project_type ON planning_ledger(project_id, event_type);
