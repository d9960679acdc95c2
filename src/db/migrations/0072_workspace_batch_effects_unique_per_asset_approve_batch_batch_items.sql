-- One effect row per decision and asset, so that a batch can hold one approval per asset.
-- A payload without an asset, or one that is not valid JSON, counts as the asset ''.
DROP INDEX idx_workspace_effects_decision_effect;
CREATE UNIQUE INDEX idx_workspace_effects_decision_effect_asset ON workspace_effects(
    decision_id,
    effect,
    COALESCE(CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$.asset') END, '')
);

CREATE TABLE workspace_decision_log_v2 (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    decision_id TEXT NOT NULL UNIQUE,
    project_id TEXT NOT NULL,
    tool TEXT NOT NULL
        CHECK (tool IN ('art', 'code')),
    item TEXT NOT NULL,
    kind TEXT NOT NULL
        CHECK (kind IN ('approve', 'choose', 'not-now', 'send-back', 'go-back', 'undo', 'approve-batch')),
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

INSERT INTO workspace_decision_log_v2 (
    seq, decision_id, project_id, tool, item, kind, undoes, file_name, record_json,
    request_key, undo_deadline_ms, phase, created_at, updated_at
)
SELECT
    seq, decision_id, project_id, tool, item, kind, undoes, file_name, record_json,
    request_key, undo_deadline_ms, phase, created_at, updated_at
FROM workspace_decision_log;

DROP TABLE workspace_decision_log;
ALTER TABLE workspace_decision_log_v2 RENAME TO workspace_decision_log;

CREATE INDEX idx_workspace_decision_log_item ON workspace_decision_log(project_id, tool, item, seq);
CREATE INDEX idx_workspace_decision_log_phase ON workspace_decision_log(project_id, phase);

CREATE TABLE workspace_decision_batch_items (
    decision_id TEXT NOT NULL,
    tool TEXT NOT NULL
        CHECK (tool IN ('art', 'code')),
    item TEXT NOT NULL,
    round INTEGER NOT NULL
        CHECK (round >= 1),
    PRIMARY KEY (decision_id, item)
);
