-- The preview now starts its dev server by default; an earlier opt-out is switched back on once.
UPDATE project_state SET auto_start_preview = 1 WHERE auto_start_preview = 0;
