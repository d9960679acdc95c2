// The one way views reach the back end: each command and event the studio's
// screens use, with its arguments and reply typed. Built on the bridge's
// invoke, listen and channels; views never name a command or build its JSON.

import { invoke, invokePlugin, listen } from "./bridge";
import type { AgentId, RoleTurnEventPayload } from "./events";
import type {
  BuildInfo,
  CreateResult,
  ProjectExtendedRow,
  ProjectStateRow,
  ScaffoldInitResult,
} from "./replies.gen";

export type { BuildInfo, CreateResult, ProjectExtendedRow, ProjectStateRow, ScaffoldInitResult };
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

// The engine mode in force after a project opened.
export interface EngineModeOpen {
  engineEnabled: boolean;
  deferred: boolean;
  retiredSessionIds: string[];
}

export const client = {
  buildInfo(): Promise<BuildInfo> {
    return invoke("app_build_info");
  },

  listProjects(): Promise<ProjectExtendedRow[]> {
    return invoke("projects_list_extended");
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
    return invoke("engine_mode_on_project_open", { projectId }) as Promise<EngineModeOpen>;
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

  onRoleTurnEvent(cb: (payload: RoleTurnEventPayload) => void): () => void {
    return listen<RoleTurnEventPayload>("role-turn-event", cb);
  },

  onDatabaseDegraded(cb: (message: string | null) => void): () => void {
    return listen<{ message?: string }>("database-degraded", (payload) => cb(payload?.message ?? null));
  },
};

export type Client = typeof client;

// The back end's refusal as the user should read it.
export function refusalText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}
