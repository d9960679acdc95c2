ALTER TABLE messages ADD COLUMN agent_id TEXT;
CREATE INDEX idx_messages_agent ON messages(agent_id);
UPDATE messages
SET agent_id = (SELECT c.agent_id FROM conversations c WHERE c.id = messages.conversation_id);

ALTER TABLE conversations ADD COLUMN cli_session_ids TEXT;
UPDATE conversations
SET cli_session_ids = CASE
    WHEN claude_session_id IS NOT NULL THEN json_object('claude', claude_session_id)
    ELSE '{}'
END;

-- Contentless: only tokens are stored; contentless_delete lets a row go by its rowid alone.
-- The tokenchars keep file paths, import paths and CSS class names whole.
CREATE VIRTUAL TABLE messages_fts USING fts5(
    searchable_text,
    conversation_id UNINDEXED,
    project_id UNINDEXED,
    agent_id UNINDEXED,
    tokenize = "unicode61 remove_diacritics 2 tokenchars '_-./'",
    content = '',
    contentless_delete = 1
);

-- The searchable text depends on the event type; a row whose JSON does not parse
-- indexes nothing rather than failing the write of the message.
CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN
    INSERT INTO messages_fts (rowid, searchable_text, conversation_id, project_id, agent_id)
    SELECT
        new.rowid,
        CASE WHEN json_valid(new.agent_event_json) THEN
            CASE json_extract(new.agent_event_json, '$.type')
                WHEN 'assistantDelta' THEN COALESCE(json_extract(new.agent_event_json, '$.data.text'), '')
                WHEN 'userMessage' THEN COALESCE(json_extract(new.agent_event_json, '$.data.text'), '')
                WHEN 'reasoning' THEN COALESCE(json_extract(new.agent_event_json, '$.data.text'), '')
                WHEN 'toolUseStart' THEN COALESCE(json_extract(new.agent_event_json, '$.data.name'), '')
                    || ' ' || COALESCE(new.agent_event_json -> '$.data.input', '')
                WHEN 'toolResult' THEN COALESCE(json_extract(new.agent_event_json, '$.data.output'), '')
                WHEN 'shell' THEN COALESCE(json_extract(new.agent_event_json, '$.data.command'), '')
                    || ' ' || COALESCE(json_extract(new.agent_event_json, '$.data.output'), '')
                WHEN 'fileEdit' THEN COALESCE(json_extract(new.agent_event_json, '$.data.path'), '')
                ELSE ''
            END
        ELSE '' END,
        new.conversation_id,
        c.project_id,
        new.agent_id
    FROM conversations c
    WHERE c.id = new.conversation_id;
END;

CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN
    DELETE FROM messages_fts WHERE rowid = old.rowid;
END;

CREATE TRIGGER messages_au AFTER UPDATE ON messages BEGIN
    DELETE FROM messages_fts WHERE rowid = old.rowid;
    INSERT INTO messages_fts (rowid, searchable_text, conversation_id, project_id, agent_id)
    SELECT
        new.rowid,
        CASE WHEN json_valid(new.agent_event_json) THEN
            CASE json_extract(new.agent_event_json, '$.type')
                WHEN 'assistantDelta' THEN COALESCE(json_extract(new.agent_event_json, '$.data.text'), '')
                WHEN 'userMessage' THEN COALESCE(json_extract(new.agent_event_json, '$.data.text'), '')
                WHEN 'reasoning' THEN COALESCE(json_extract(new.agent_event_json, '$.data.text'), '')
                WHEN 'toolUseStart' THEN COALESCE(json_extract(new.agent_event_json, '$.data.name'), '')
                    || ' ' || COALESCE(new.agent_event_json -> '$.data.input', '')
                WHEN 'toolResult' THEN COALESCE(json_extract(new.agent_event_json, '$.data.output'), '')
                WHEN 'shell' THEN COALESCE(json_extract(new.agent_event_json, '$.data.command'), '')
                    || ' ' || COALESCE(json_extract(new.agent_event_json, '$.data.output'), '')
                WHEN 'fileEdit' THEN COALESCE(json_extract(new.agent_event_json, '$.data.path'), '')
                ELSE ''
            END
        ELSE '' END,
        new.conversation_id,
        c.project_id,
        new.agent_id
    FROM conversations c
    WHERE c.id = new.conversation_id;
END;

INSERT INTO messages_fts (rowid, searchable_text, conversation_id, project_id, agent_id)
SELECT
    m.rowid,
    CASE WHEN json_valid(m.agent_event_json) THEN
        CASE json_extract(m.agent_event_json, '$.type')
            WHEN 'assistantDelta' THEN COALESCE(json_extract(m.agent_event_json, '$.data.text'), '')
            WHEN 'userMessage' THEN COALESCE(json_extract(m.agent_event_json, '$.data.text'), '')
            WHEN 'reasoning' THEN COALESCE(json_extract(m.agent_event_json, '$.data.text'), '')
            WHEN 'toolUseStart' THEN COALESCE(json_extract(m.agent_event_json, '$.data.name'), '')
                || ' ' || COALESCE(m.agent_event_json -> '$.data.input', '')
            WHEN 'toolResult' THEN COALESCE(json_extract(m.agent_event_json, '$.data.output'), '')
            WHEN 'shell' THEN COALESCE(json_extract(m.agent_event_json, '$.data.command'), '')
                || ' ' || COALESCE(json_extract(m.agent_event_json, '$.data.output'), '')
            WHEN 'fileEdit' THEN COALESCE(json_extract(m.agent_event_json, '$.data.path'), '')
            ELSE ''
        END
    ELSE '' END,
    m.conversation_id,
    c.project_id,
    m.agent_id
FROM messages m
JOIN conversations c ON c.id = m.conversation_id;
