ALTER TABLE plugin_permissions ADD COLUMN role_id TEXT;
