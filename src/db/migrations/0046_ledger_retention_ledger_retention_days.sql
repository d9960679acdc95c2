ALTER TABLE db_retention_config ADD COLUMN planning_ledger_retention_days INTEGER NOT NULL DEFAULT 30
    CHECK (planning_ledger_retention_days >= 0);
