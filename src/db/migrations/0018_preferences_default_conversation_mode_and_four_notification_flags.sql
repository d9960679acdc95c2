ALTER TABLE user_preferences ADD COLUMN default_conversation_mode TEXT NOT NULL DEFAULT 'mentor'
    CHECK (default_conversation_mode IN ('developer', 'plain', 'mentor'));
ALTER TABLE user_preferences ADD COLUMN notif_inbox_enabled INTEGER NOT NULL DEFAULT 1
    CHECK (notif_inbox_enabled IN (0, 1));
ALTER TABLE user_preferences ADD COLUMN notif_desktop_os_enabled INTEGER NOT NULL DEFAULT 0
    CHECK (notif_desktop_os_enabled IN (0, 1));
ALTER TABLE user_preferences ADD COLUMN notif_email_digest_enabled INTEGER NOT NULL DEFAULT 0
    CHECK (notif_email_digest_enabled IN (0, 1));
ALTER TABLE user_preferences ADD COLUMN notif_sound_enabled INTEGER NOT NULL DEFAULT 1
    CHECK (notif_sound_enabled IN (0, 1));
