-- Per-agent tier overrides; an absent agent or tier falls through to the account-level map.
ALTER TABLE project_state ADD COLUMN model_tier_prefs_json TEXT NOT NULL DEFAULT '{}';
