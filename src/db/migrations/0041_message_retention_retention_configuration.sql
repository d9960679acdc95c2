-- A single settings row (id 1), created here so that every reader finds it.
CREATE TABLE db_retention_config (
    id INTEGER PRIMARY KEY
        CHECK (id = 1),
    message_fts_enabled INTEGER NOT NULL DEFAULT 0
        CHECK (message_fts_enabled IN (0, 1)),
    message_retention_days INTEGER NOT NULL DEFAULT 14
        CHECK (message_retention_days >= 0),
    message_conversation_cap INTEGER NOT NULL DEFAULT 5000
        CHECK (message_conversation_cap >= 0),
    backup_keep_count INTEGER NOT NULL DEFAULT 3
        CHECK (backup_keep_count >= 1),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT INTO db_retention_config (id) VALUES (1);
