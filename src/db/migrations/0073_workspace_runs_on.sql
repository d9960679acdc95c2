-- Ids from windows, macos, ios, android, static-site and web-app-accounts; the writer tests each.
ALTER TABLE projects ADD COLUMN runs_on_json TEXT NOT NULL DEFAULT '[]';
