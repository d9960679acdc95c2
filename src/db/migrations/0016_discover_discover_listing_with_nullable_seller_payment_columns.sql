-- source_project_id has no foreign key: a listing may come from a project on another machine.
CREATE TABLE discover_listing (
    id TEXT PRIMARY KEY,
    source_project_id TEXT,
    name TEXT NOT NULL,
    author TEXT NOT NULL,
    agent TEXT NOT NULL
        CHECK (agent IN ('claude', 'codex', 'gemini', 'local')),
    category TEXT NOT NULL DEFAULT 'Tools',
    short_description TEXT NOT NULL DEFAULT '',
    long_description TEXT NOT NULL DEFAULT '',
    tint_oklch TEXT NOT NULL DEFAULT 'oklch(0.72 0.16 295)',
    glyph TEXT NOT NULL DEFAULT '◇',
    clone_url TEXT,
    flag_tested INTEGER NOT NULL DEFAULT 0,
    flag_typed INTEGER NOT NULL DEFAULT 0,
    flag_open_source INTEGER NOT NULL DEFAULT 0,
    flag_docs INTEGER NOT NULL DEFAULT 0,
    verified INTEGER NOT NULL DEFAULT 0,
    remixes INTEGER NOT NULL DEFAULT 0,
    hearts INTEGER NOT NULL DEFAULT 0,
    kind TEXT NOT NULL DEFAULT 'free'
        CHECK (kind IN ('free', 'freemium', 'paid')),
    seller_stripe_account_id TEXT,
    price_cents INTEGER,
    payout_split TEXT,
    audit_json TEXT,
    audit_git_sha TEXT,
    audit_completed_at TEXT,
    published_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_discover_listing_published ON discover_listing(published_at DESC) WHERE published_at IS NOT NULL;
CREATE INDEX idx_discover_listing_agent ON discover_listing(agent, kind, published_at DESC);
