// The records the back end sends about a running agent turn, in the form it
// writes them: `{ type, data }` with the keys of each kind of event.

export type AgentId =
  | "claude"
  | "codex"
  | "gemini"
  | "local"
  | "anthropic-compat"
  | "openai-compat"
  | "cursor"
  | "copilot"
  | "droid"
  | "muse";

export type PermissionKind = "edit" | "bash" | "ask-user";
export type RiskTier = "Safe" | "Confirm" | "AlwaysConfirm";
export type AutoAnswer = "LevelPolicy" | "Refused" | "GsdStageAuto";

export interface PermissionSuggestion {
  type: string;
  mode?: string;
  destination?: string;
}

export interface OutsideNote {
  path: string;
  kind: "file" | "command" | "unresolved";
}

export interface AskUserOption {
  label: string;
  description: string;
  recommended?: boolean;
}

export interface AskUserQuestionItem {
  question: string;
  header: string;
  options: AskUserOption[];
  multiSelect: boolean;
}

export interface VendorOutcome {
  code?: string;
  text?: string;
  disposition: "isTheFailure" | "precededTheFailure" | "unknown";
}

export interface RequiredAction {
  action: string;
  target: string;
  resolver: "endUser" | "operator" | "provider";
  vendorText: { verbatim: string } | { unavailable: string };
  advice: string;
}

export type ResultSubtype =
  | "success"
  | { completedWithNoWork: VendorOutcome }
  | { retryableFailure: VendorOutcome }
  | { nonRetryableFailure: VendorOutcome }
  | { capacityFailure: VendorOutcome }
  | { interrupted: VendorOutcome }
  | { requiresAction: RequiredAction }
  | { indeterminate: VendorOutcome };

// The pipeline's verdict on a hop; the chat only shows whether one is there.
export type HopVerdict = "continue" | { stop: { reason: unknown } } | { requiresAction: RequiredAction };

export interface PlanItem {
  text: string;
  status: "pending" | "running" | "done";
  phase?: string;
  phaseGoal?: string;
  dependsOn?: string[];
  role?: string;
  phaseKey?: string;
  detail?: string;
  milestone?: string;
}

export interface DiffHunk {
  path: string;
  oldLines: string[];
  newLines: string[];
  startLine: number;
}

export type AgentEvent =
  | {
      type: "sessionStart";
      data: { sessionId: string; agentId: AgentId; model: string; cwd?: string; providerId?: string };
    }
  | { type: "assistantDelta"; data: { text: string; agentId?: AgentId } }
  | { type: "reasoning"; data: { text: string; signature?: string; agentId?: AgentId } }
  | { type: "toolUseStart"; data: { id: string; name: string; input: unknown; agentId?: AgentId } }
  | { type: "toolUseDelta"; data: { id: string; partialInput: unknown; agentId?: AgentId } }
  | { type: "toolResult"; data: { id: string; output: string; isError: boolean; agentId?: AgentId } }
  | {
      type: "permissionRequest";
      data: {
        id: string;
        tool: string;
        input: unknown;
        kind: PermissionKind;
        requestId: string;
        description?: string;
        permissionSuggestions?: PermissionSuggestion[];
        toolUseId: string;
        agentId?: AgentId;
        sessionId?: string;
        riskTier?: RiskTier;
        autoAnswer?: AutoAnswer;
        hopVerdict?: HopVerdict;
        outsideProject?: OutsideNote;
      };
    }
  | { type: "plan"; data: { items: PlanItem[]; agentId?: AgentId } }
  | { type: "shell"; data: { command: string; output: string; exitCode: number | null; agentId?: AgentId } }
  | {
      type: "fileEdit";
      data: {
        path: string;
        additions: number;
        deletions: number;
        hunks: DiffHunk[];
        agentId?: AgentId;
        cardId?: string;
        sessionId?: string;
      };
    }
  | {
      type: "result";
      data: {
        subtype: ResultSubtype;
        inputTokens: number;
        outputTokens: number;
        totalCostUsd: number;
        durationMs: number;
        agentId?: AgentId;
        seatKey?: string;
        runId?: string;
        cardId?: string;
        sessionId?: string;
      };
    }
  | { type: "error"; data: { message: string; recoverable: boolean; errorKind?: string } }
  | { type: "systemEvent"; data: { subtype: string; raw: unknown } }
  | { type: "streamEvent"; data: { event: unknown } }
  | { type: "unknown"; data: { raw: unknown } }
  | {
      type: "handoff";
      data: {
        fromRoleId: string;
        toRoleId: string;
        fromAgentId: AgentId;
        toAgentId: AgentId;
        triggerRuleId: string;
        reason?: string;
        artifactRef?: string;
        cardId?: string;
        returned?: boolean;
      };
    }
  | {
      type: "askUserQuestion";
      data: {
        requestId: string;
        toolUseId: string;
        questions: AskUserQuestionItem[];
        sessionId?: string;
        autoAnswer?: AutoAnswer;
        hopVerdict?: HopVerdict;
      };
    }
  | {
      type: "subagentActivity";
      data: {
        parentToolUseId: string;
        phase: "spawned" | "active" | "done";
        description?: string;
        subagentType?: string;
      };
    }
  | { type: "liveness"; data: { elapsedSeconds: number } }
  | {
      type: "toolProgress";
      data: {
        toolUseId: string;
        toolName: string;
        parentToolUseId?: string;
        elapsedSeconds: number;
        heartbeat: boolean;
      };
    };

export type AgentEventType = AgentEvent["type"];

// The payload of "quillbark://role-turn-event": one event of a turn the
// pipeline started, with the project, role and session it belongs to.
export interface RoleTurnEventPayload {
  projectId: string;
  roleId: string;
  sessionId: string | null;
  event: AgentEvent;
}

// The names by which sentences for the user call the agents.
export const AGENT_NAMES: Record<AgentId, string> = {
  claude: "Claude",
  codex: "Codex",
  gemini: "Gemini",
  local: "Local",
  "anthropic-compat": "Anthropic compatible",
  "openai-compat": "OpenAI compatible",
  cursor: "Cursor",
  copilot: "Copilot",
  droid: "Droid",
  muse: "Muse Code",
};
