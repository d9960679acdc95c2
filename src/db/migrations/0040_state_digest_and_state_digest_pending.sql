CREATE TABLE state_digest (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    section_key TEXT NOT NULL
        CONSTRAINT chk_section_key CHECK (section_key IN (
            'stack', 'built_wired', 'key_decisions', 'current_focus', 'seeded_creds', 'open_questions'
        )),
    body_md TEXT NOT NULL DEFAULT '',
    source_ledger_id TEXT,
    human_pinned INTEGER NOT NULL DEFAULT 0
        CHECK (human_pinned IN (0, 1)),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (project_id, section_key)
);

CREATE INDEX idx_state_digest_project ON state_digest(project_id);

-- At most one pending proposal per project; a new one replaces it.
CREATE TABLE state_digest_pending (
    project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
    pending_diff_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
