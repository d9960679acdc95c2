// Written from the back end's agent event tables; do not edit. The back end's test
// AgentEventTypes.MatchTheFrontEndsFile checks this file, and rewrites it when run
// with QUILLBARK_TEST_WRITE_EVENT_TYPES=1.

export type ActionResolver = "endUser" | "operator" | "provider";

export type AgentId = "claude" | "codex" | "gemini" | "local" | "anthropic-compat" | "openai-compat" | "cursor" | "copilot" | "droid" | "muse";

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

export type AutoAnswer = "LevelPolicy" | "Refused" | "GsdStageAuto";

export interface DiffHunk {
  path: string;
  oldLines: string[];
  newLines: string[];
  startLine: number;
}

export type EvidenceField = "belt" | "workProductPresent" | "quarantined" | "ownCardVerdict" | "cardGate" | "unlandedDependency" | "dispatchDisposition" | "rejectionCap";

export type HandoffRuleId = "lead_plan" | "lead_approve" | "coder_hop" | "rev_loop" | "rev_auto_apply" | "tester_block" | "small_auto" | "big_plan" | "coder_test_hop" | "lead_research_hop" | "research_hop" | "research_return_hop" | "design_author_hop" | "design_check_hop" | "request_hop" | "design_owner_hop";

export type HoldToken = "cardNotReady" | "dependencyUnmet" | "antiStallExhausted" | "verifySubjectAbsent" | "unrecognised";

export type HopVerdict = "continue" | { stop: { reason: StopReason } } | { requiresAction: RequiredAction };

export interface OutsideNote {
  path: string;
  kind: OutsideNoteKind;
}

export type OutsideNoteKind = "file" | "command" | "unresolved";

export type PermissionKind = "edit" | "bash" | "ask-user";

export interface PermissionSuggestion {
  type: string;
  mode?: string;
  destination?: string;
}

export interface PlanItem {
  text: string;
  status: PlanItemStatus;
  phase?: string;
  phaseGoal?: string;
  dependsOn?: string[];
  role?: string;
  phaseKey?: string;
  detail?: string;
  milestone?: string;
}

export type PlanItemStatus = "pending" | "running" | "done";

export interface RequiredAction {
  action: string;
  target: string;
  resolver: ActionResolver;
  vendorText: VendorText;
  advice: string;
}

export type ResultSubtype = "success" | { completedWithNoWork: VendorOutcome } | { retryableFailure: VendorOutcome } | { nonRetryableFailure: VendorOutcome } | { capacityFailure: VendorOutcome } | { interrupted: VendorOutcome } | { requiresAction: RequiredAction } | { indeterminate: VendorOutcome };

export type RiskTier = "Safe" | "Confirm" | "AlwaysConfirm";

export type StopReason = "providerErrorBelt" | "quarantined" | "negativeVerdict" | "noWorkProduct" | "outcomeUnreadable" | "requiredActionPayloadLost" | { evidenceUnchecked: { field: EvidenceField } } | "cardNotReady" | "unlandedDependency" | { dispositionRefusedDispatch: { holdToken: HoldToken | null } } | "rejectionCapReached";

export type SubagentPhase = "spawned" | "active" | "done";

export type VendorDisposition = "isTheFailure" | "precededTheFailure" | "unknown";

export interface VendorOutcome {
  code?: string;
  text?: string;
  disposition: VendorDisposition;
}

export type VendorText = { verbatim: string } | { unavailable: string };

// The data of each kind of event, by its tag.
export interface AgentEventData {
  sessionStart: {
    sessionId: string;
    agentId: AgentId;
    model: string;
    cwd?: string;
    providerId?: string;
  };
  assistantDelta: {
    text: string;
    agentId?: AgentId;
  };
  reasoning: {
    text: string;
    signature?: string;
    agentId?: AgentId;
  };
  toolUseStart: {
    id: string;
    name: string;
    input: unknown;
    agentId?: AgentId;
  };
  toolUseDelta: {
    id: string;
    partialInput: unknown;
    agentId?: AgentId;
  };
  toolResult: {
    id: string;
    output: string;
    isError: boolean;
    agentId?: AgentId;
  };
  permissionRequest: {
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
  plan: {
    items: PlanItem[];
    agentId?: AgentId;
  };
  shell: {
    command: string;
    output: string;
    exitCode: number | null;
    agentId?: AgentId;
  };
  fileEdit: {
    path: string;
    additions: number;
    deletions: number;
    hunks: DiffHunk[];
    agentId?: AgentId;
    cardId?: string;
    sessionId?: string;
  };
  result: {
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
  error: {
    message: string;
    recoverable: boolean;
    errorKind?: string;
  };
  systemEvent: {
    subtype: string;
    raw: unknown;
  };
  streamEvent: {
    event: unknown;
  };
  unknown: {
    raw: unknown;
  };
  handoff: {
    fromRoleId: string;
    toRoleId: string;
    fromAgentId: AgentId;
    toAgentId: AgentId;
    triggerRuleId: HandoffRuleId;
    reason?: string;
    artifactRef?: string;
    cardId?: string;
    returned?: boolean;
  };
  askUserQuestion: {
    requestId: string;
    toolUseId: string;
    questions: AskUserQuestionItem[];
    sessionId?: string;
    autoAnswer?: AutoAnswer;
    hopVerdict?: HopVerdict;
  };
  subagentActivity: {
    parentToolUseId: string;
    phase: SubagentPhase;
    description?: string;
    subagentType?: string;
  };
  liveness: {
    elapsedSeconds: number;
  };
  toolProgress: {
    toolUseId: string;
    toolName: string;
    parentToolUseId?: string;
    elapsedSeconds: number;
    heartbeat: boolean;
  };
}

// One event as the back end sends it: { type, data }.
export type AgentEvent = {
  [K in keyof AgentEventData]: { type: K; data: AgentEventData[K] };
}[keyof AgentEventData];

export type AgentEventType = AgentEvent["type"];
