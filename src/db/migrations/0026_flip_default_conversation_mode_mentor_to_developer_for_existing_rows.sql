-- Existing rows move from mentor to developer once; plain stays as chosen.
UPDATE project_state SET mode = 'developer' WHERE mode = 'mentor';
UPDATE user_preferences SET default_conversation_mode = 'developer' WHERE default_conversation_mode = 'mentor';
