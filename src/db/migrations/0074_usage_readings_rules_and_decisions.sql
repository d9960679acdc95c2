-- Usage windows belong to the account, not to a project: these tables are application-wide.
CREATE TABLE usage_readings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account TEXT NOT NULL
        CHECK (account IN ('claude', 'codex')),
    window_key TEXT NOT NULL
        CHECK (length(window_key) > 0),
    window_mins INTEGER,
    used_pct REAL NOT NULL
        CHECK (used_pct >= 0),
    resets_at INTEGER,
    status TEXT NOT NULL,
    source TEXT NOT NULL
        CHECK (source IN ('claude-rate-limit-event', 'codex-app-server')),
    read_at INTEGER NOT NULL
);

CREATE INDEX idx_usage_readings_account_window_read ON usage_readings(account, window_key, read_at);

-- Only pause, reserve and one "budget:<service>" row per budgeted service, each within its range.
-- NOT NULL: SQLite lets a NULL key into a TEXT primary key, and the CHECK below
-- evaluates to NULL (a pass) for it.
CREATE TABLE usage_rules (
    key TEXT NOT NULL PRIMARY KEY,
    value INTEGER NOT NULL,
    CHECK (
        (key = 'pause' AND value BETWEEN 5 AND 100)
        OR (key = 'reserve' AND value BETWEEN 0 AND 50)
        OR (substr(key, 1, 7) = 'budget:' AND length(key) > 7 AND value BETWEEN 100 AND 50000)
    )
);

CREATE TABLE usage_decisions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL
        CHECK (kind IN ('pause', 'reserve', 'budget', 'stop')),
    old_value INTEGER,
    new_value INTEGER,
    service TEXT,
    step TEXT,
    phase TEXT,
    account TEXT,
    window_key TEXT,
    used_pct REAL,
    resets_at INTEGER,
    reached INTEGER NOT NULL DEFAULT 0
        CHECK (reached IN (0, 1)),
    project_id TEXT,
    at INTEGER NOT NULL
);

CREATE INDEX idx_usage_decisions_at ON usage_decisions(at);

INSERT INTO usage_rules (key, value) VALUES ('pause', 90), ('reserve', 20);
