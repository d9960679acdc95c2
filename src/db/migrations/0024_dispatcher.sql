ALTER TABLE projects ADD COLUMN dispatcher_state_json TEXT NOT NULL DEFAULT '{"status":"idle","inFlightCardId":null}';
