-- 0 means no ceiling, never a ceiling of zero tokens.
ALTER TABLE projects ADD COLUMN spend_ceiling_tokens INTEGER NOT NULL DEFAULT 0
    CHECK (spend_ceiling_tokens >= 0);
