// The one way views reach the back end: each command and event the studio's
// screens use, with its arguments and reply typed. Built on the bridge's
// invoke, listen and channels; views never name a command or build its JSON.

import { Channel, CommandError, invoke, invokePlugin, listen } from "./bridge";
import type { SessionOptsPayload } from "./commands.gen";
import { explainedText, explainRefusalText, type Explained } from "./refusals";
import type { AgentEvent, AgentId, RoleTurnEventPayload } from "./events";
import type {
  BuildInfo,
  CreateResult,
  EngineModeOpen,
  PendingGateRow,
  ProjectExtendedRow,
  ProjectStateRow,
  ScaffoldInitResult,
  SessionHandlePayload,
  ShellCapabilities,
} from "./replies.gen";

export type {
  BuildInfo,
  CreateResult,
  EngineModeOpen,
  PendingGateRow,
  ProjectExtendedRow,
  ProjectStateRow,
  ScaffoldInitResult,
};
export type { AgentEvent, AgentId, RoleTurnEventPayload } from "./events";

export interface CreateBlankRequest {
  destination: string;
  name: string;
  defaultAgentId?: AgentId | null;
  qualityTier?: "draft" | "standard" | "max" | null;
  deployMode?: "local" | "web" | null;
  authMode?: "unspecified" | "accounts" | "single_user" | null;
  projectKind?: "web" | "unreal" | "other" | null;
}

export interface ScaffoldInitRequest {
  destination: string;
  name: string;
  description?: string | null;
  gitInit: boolean;
  agentFiles: boolean;
  writeClaudeMd?: boolean;
  writeGeminiMd?: boolean;
  projectKind?: string;
  seedWebStarter?: boolean;
}

// What a session starts with: the back end's record. A shell chat names its
// project by id so the back end can check its folder and route its prompts.
export interface SessionOptions extends SessionOptsPayload {
  projectId: string;
}

// A started session: its handle, and the end of listening to its events.
export interface StartedSession extends SessionHandlePayload {
  stopListening: () => void;
}

// The last message of a session's channel: however the session ended, it
// comes once, after every event of the session.
export interface SessionEnd {
  sessionId?: string;
  reason: "finished" | "stopped" | "failed" | "lost";
}

type SessionMessage = AgentEvent | { sessionEnd: SessionEnd };

export interface ImageAttachment {
  mediaType: string;
  data: string; // base64
}

// One input into a live session. A text may carry what the back end needs to
// start the agent again on its own conversation when the session is gone.
export type SessionInput =
  | {
      kind: "userText";
      text: string;
      images?: ImageAttachment[];
      recoveryAgentId?: AgentId;
      recoveryProjectPath?: string;
      recoveryProjectId?: string;
      recoveryResumeFromCliSessionId?: string;
    }
  | {
      kind: "permissionDecision";
      toolUseId: string;
      requestId: string;
      decision: PermissionDecision;
      message?: string;
    }
  | { kind: "askUserAnswer"; toolUseId: string; requestId: string; updatedInput: QuestionAnswerInput };

// "allow_always" is refused in a shell chat: it keeps no permission rules.
export type PermissionDecision = "allow_once" | "allow_always" | "deny";

// What the agent's question tool is given back: its questions and the chosen
// labels of each.
export interface QuestionAnswerInput {
  questions: unknown;
  answers: Record<string, string[]>;
}

export const client = {
  buildInfo(): Promise<BuildInfo> {
    return invoke("app_build_info");
  },

  listProjects(): Promise<ProjectExtendedRow[]> {
    return invoke("projects_list_extended");
  },

  // The user did something in the project: its activity is stamped, and it
  // is the newest of the open projects.
  touchProject(projectId: string): Promise<unknown> {
    return invoke("pool_touch", { projectId });
  },

  setArchived(projectId: string, archived: boolean): Promise<null> {
    return invoke("project_set_archived", { projectId, archived });
  },

  createBlankProject(request: CreateBlankRequest): Promise<CreateResult> {
    return invoke("project_create_blank", { payload: request });
  },

  scaffoldProject(request: ScaffoldInitRequest): Promise<ScaffoldInitResult> {
    return invoke("project_scaffold_init", { payload: request });
  },

  projectState(projectId: string): Promise<ProjectStateRow> {
    return invoke("project_state_get", { projectId });
  },

  // Applies the user's engine choice for the project; called when a project
  // opens, before any of its sessions starts.
  engineModeOnProjectOpen(projectId: string): Promise<EngineModeOpen> {
    return invoke("engine_mode_on_project_open", { projectId });
  },

  // The system's folder chooser; null when the user cancelled.
  chooseFolder(title: string): Promise<string | null> {
    return invokePlugin("plugin:dialog|open", { directory: true, multiple: false, title }).then(
      (chosen) => (typeof chosen === "string" ? chosen : null),
    );
  },

  // Moves, sizes or closes the frameless window; ignored where there is none.
  windowOp(op: "minimize" | "toggle_maximize" | "close" | "start_dragging"): void {
    invokePlugin(`plugin:window|${op}`).catch(() => {});
  },

  // Starts a session of the agent; its events reach `onEvent` from the start
  // on, also after the start was answered, until its end reaches `onEnd` or
  // `stopListening`.
  async startAgentSession(
    agentId: AgentId,
    opts: SessionOptions,
    onEvent: (event: AgentEvent) => void,
    onEnd: (end: SessionEnd) => void = () => {},
  ): Promise<StartedSession> {
    const channel = new Channel<SessionMessage>(
      (message) => {
        if ("sessionEnd" in message) {
          channel.close();
          onEnd(message.sessionEnd);
        } else {
          onEvent(message);
        }
      },
      { outlivesReply: true },
    );
    try {
      const handle = await invoke("start_agent_session", { agentId, opts, onEvent: channel });
      return { ...handle, stopListening: () => channel.close() };
    } catch (error) {
      channel.close();
      throw error;
    }
  },

  cancelSession(sessionId: string): Promise<null> {
    return invoke("cancel_session", { sessionId });
  },

  sendToSession(sessionId: string, input: SessionInput): Promise<null> {
    return invoke("agent_send_message", { sessionId, input });
  },

  // A decision on a prompt found by its tool call, whichever session raised it.
  deliverPermissionDecision(
    projectId: string,
    toolUseId: string,
    requestId: string,
    decision: PermissionDecision,
    message?: string,
  ): Promise<null> {
    return invoke("deliver_permission_decision", {
      projectId,
      toolUseId,
      requestId,
      decision,
      ...(message !== undefined ? { message } : {}),
    });
  },

  deliverAskUserAnswer(
    projectId: string,
    toolUseId: string,
    requestId: string,
    updatedInput: QuestionAnswerInput,
  ): Promise<null> {
    return invoke("deliver_ask_user_answer", { projectId, toolUseId, requestId, updatedInput });
  },

  listPendingGates(projectId: string): Promise<PendingGateRow[]> {
    return invoke("list_pending_permission_gates", { projectId });
  },

  detectAgentInstall(agentId: AgentId): Promise<boolean> {
    return invoke("detect_agent_install", { agentId });
  },

  agentIsAuthenticated(agentId: AgentId): Promise<boolean> {
    return invoke("agent_is_authenticated", { agentId });
  },

  projectHasLiveSession(projectId: string): Promise<boolean> {
    return invoke("project_has_live_session", { projectId });
  },

  shellAgentCapabilities(agentId: AgentId): Promise<ShellCapabilities> {
    return invoke("shell_agent_capabilities", { agentId });
  },

  // Asks the agent program again whether it is signed in.
  recheckSignIn(agentId: AgentId): Promise<boolean> {
    return invoke("agent_auth_recheck", { agentId });
  },

  // Fires with the project whose waiting prompts changed.
  onPendingGatesChanged(cb: (projectId: string | null) => void): () => void {
    return listen<{ projectId?: string | null }>("pending-gates-changed", (payload) =>
      cb(payload?.projectId ?? null),
    );
  },

  onRoleTurnEvent(cb: (payload: RoleTurnEventPayload) => void): () => void {
    return listen<RoleTurnEventPayload>("role-turn-event", cb);
  },

  onDatabaseDegraded(cb: (message: string | null) => void): () => void {
    return listen<{ message?: string }>("database-degraded", (payload) => cb(payload?.message ?? null));
  },
};

export type Client = typeof client;

// The back end's refusal as the user should read it: the refusal table's
// sentence and next step for a known one, the back end's sentence otherwise
// (a coded refusal without its "quillbark:<code>:" prefix).
export function explainRefusal(error: unknown): Explained {
  if (error instanceof CommandError) return explainRefusalText(error.message, error.code, error.sentence);
  return { sentence: error instanceof Error ? error.message : String(error) };
}

export function refusalText(error: unknown): string {
  return explainedText(explainRefusal(error));
}

// The code of a refusal ("session-ended"), or null for a plain one.
export function refusalCode(error: unknown): string | null {
  return error instanceof CommandError ? error.code : null;
}
