ALTER TABLE user_preferences ADD COLUMN default_stage_seats_json TEXT;
ALTER TABLE gsd_stage_history ADD COLUMN origin_stage_id TEXT;
