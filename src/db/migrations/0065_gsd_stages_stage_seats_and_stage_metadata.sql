-- NULL stage seats mean all seven stages run on claude.
ALTER TABLE projects ADD COLUMN stage_seats_json TEXT;
ALTER TABLE conversations ADD COLUMN gsd_stage_json TEXT;
