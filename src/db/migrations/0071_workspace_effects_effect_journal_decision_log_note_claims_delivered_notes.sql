-- None of these tables points at projects: rows stay when a project goes, and the
-- runners check the project when they act.
CREATE TABLE workspace_effects (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    decision_id TEXT NOT NULL,
    effect TEXT NOT NULL
        CHECK (effect IN ('art-approve', 'art-request', 'code-send-back', 'code-restore')),
    class TEXT NOT NULL
        CHECK (class IN ('T', 'send')),
    payload_json TEXT NOT NULL,
    due_at INTEGER NOT NULL,
    state TEXT NOT NULL
        CHECK (state IN ('prepared', 'pending', 'held', 'running', 'applied', 'failed', 'cancelled')),
    reason_code TEXT
        CHECK (reason_code IS NULL OR reason_code IN (
            'chain-busy', 'gsd-changing', 'lock-busy', 'idle-only', 'turn-in-flight',
            'closed-during-window', 'not-queued', 'delivery-uncertain', 'notes-changed',
            'session-gone', 'fence', 'background-tasks'
        )),
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    updated_at INTEGER NOT NULL,
    delivery TEXT NOT NULL DEFAULT 'none'
        CHECK (delivery IN ('none', 'attempting', 'confirmed', 'uncertain')),
    projection TEXT NOT NULL DEFAULT 'none'
        CHECK (projection IN ('none', 'pending', 'done'))
);

CREATE UNIQUE INDEX idx_workspace_effects_decision_effect ON workspace_effects(decision_id, effect);
CREATE INDEX idx_workspace_effects_due ON workspace_effects(project_id, state, due_at);
CREATE INDEX idx_workspace_effects_projection ON workspace_effects(projection);

CREATE TABLE workspace_decision_log (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    decision_id TEXT NOT NULL UNIQUE,
    project_id TEXT NOT NULL,
    tool TEXT NOT NULL
        CHECK (tool IN ('art', 'code')),
    item TEXT NOT NULL,
    kind TEXT NOT NULL
        CHECK (kind IN ('approve', 'choose', 'not-now', 'send-back', 'go-back', 'undo')),
    undoes TEXT,
    file_name TEXT NOT NULL,
    record_json TEXT NOT NULL,
    request_key TEXT NOT NULL,
    undo_deadline_ms INTEGER NOT NULL,
    phase TEXT NOT NULL
        CHECK (phase IN ('prepared', 'published', 'aborted', 'unqueued')),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (project_id, request_key)
);

CREATE INDEX idx_workspace_decision_log_item ON workspace_decision_log(project_id, tool, item, seq);
CREATE INDEX idx_workspace_decision_log_phase ON workspace_decision_log(project_id, phase);

CREATE TABLE workspace_note_claims (
    project_id TEXT NOT NULL,
    tool TEXT NOT NULL,
    item TEXT NOT NULL,
    note_id TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    decision_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (project_id, tool, item, note_id)
);

CREATE INDEX idx_workspace_note_claims_decision ON workspace_note_claims(decision_id);

-- The fingerprint is part of the key: a note id used again with a new text is a new note.
CREATE TABLE workspace_delivered_notes (
    project_id TEXT NOT NULL,
    tool TEXT NOT NULL,
    item TEXT NOT NULL,
    note_id TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    decision_id TEXT NOT NULL,
    effect_id TEXT NOT NULL,
    delivered_at INTEGER NOT NULL,
    PRIMARY KEY (project_id, tool, item, note_id, fingerprint)
);
