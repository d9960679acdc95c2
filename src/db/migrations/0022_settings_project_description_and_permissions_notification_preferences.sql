ALTER TABLE projects ADD COLUMN description TEXT;
-- Only the network switches outboundHttps, mcpServer and mcpServerAccess start on.
ALTER TABLE projects ADD COLUMN permissions_json TEXT NOT NULL DEFAULT '{"autoApplyFiles":false,"autoApplyShell":false,"autoApplyUrls":false,"readOutside":false,"writeOutside":false,"spawnLongRunning":false,"useSudo":false,"outboundHttps":true,"outboundHttp":false,"mcpServer":true,"mcpServerAccess":true}';

ALTER TABLE user_preferences ADD COLUMN notif_prefs_json TEXT NOT NULL DEFAULT '{"newAgentMessage":true,"diffReadyToReview":true,"buildCompleted":true,"publishStatusChanged":true,"newCommentFromCollaborator":true,"mentionedInConversation":true,"channelEmail":false,"channelInAppToast":true,"channelDesktopOs":true}';
