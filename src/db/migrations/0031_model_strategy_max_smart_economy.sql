ALTER TABLE project_state ADD COLUMN model_strategy TEXT NOT NULL DEFAULT 'max'
    CHECK (model_strategy IN ('max', 'smart', 'economy'));
