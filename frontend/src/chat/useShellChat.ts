// A project's chat with one agent in shell mode: the first message starts a
// session and is handed to it; a message while that session is still there
// goes to it; once its turn ended, the next message starts a fresh session
// that resumes the same conversation. Prompts are answered in the session
// that raised them; Stop cancels the running turn.
//
// The conversation is kept in the database (conversationStore.ts) and read
// back when the project opens, also after a restart; the agent program's own
// conversation id comes back with it, so the next message continues that
// conversation. When the agent can no longer continue it, the chat says so
// and a fresh one begins. A turn goes on when its project is left: its events
// are still kept, and the view that opens the project again takes it up.

import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import {
  client,
  refusalCode,
  refusalText,
  type AgentId,
  type SessionEnd,
  type SessionInput,
} from "../client";
import type { AgentEvent } from "../events";
import type { ChatActions } from "./ChatView";
import {
  createConversationStore,
  lastTurnOpen,
  restoredState,
  type ConversationStore,
  type OpenTurn,
} from "./conversationStore";
import { chatReducer, initialChatState, type ChatAction, type ChatState } from "./reducer";

// The agents that take their message on the command line of the program
// each turn starts, instead of on the running program's input.
const PROMPT_ON_START: ReadonlySet<AgentId> = new Set<AgentId>(["gemini", "cursor", "copilot"]);

export const FRESH_CONVERSATION_NOTE =
  "The agent could not continue the earlier conversation, so a fresh conversation began. It does not know what was said before.";

type Dispatch = (action: ChatAction) => void;

interface LiveSession {
  id: string;
  // False once its turn's result came: the back end ends the session then.
  live: boolean;
  // The message was handed over: from here on the session must be there.
  handedOver: boolean;
  // The session's end, once its channel said so.
  ended: SessionEnd | null;
  stopListening: () => void;
  // Where its events go: the view showing the project, or nowhere while none does.
  dispatch: Dispatch;
  conversationId: string | null;
  // The agent program's id of the conversation it resumed, and its own.
  resumedFrom: string | null;
  cliSessionId: string | null;
  // The program said it started; a resumed one that ends before saying so
  // could not continue its conversation.
  started: boolean;
  resumeFailed: boolean;
  retried: boolean;
  // The user's message the session was started for.
  text: string | null;
  // Its turn has not ended yet, as far as the stored conversation knows.
  turnOpen: boolean;
  // A newer session of the project took its place.
  superseded: boolean;
}

// The session of each project's running turn, kept past the view that
// started it.
const liveChats = new Map<string, LiveSession>();

const storeErrorListeners = new Set<(message: string) => void>();
let sharedStore: ConversationStore | null = null;

function defaultStore(): ConversationStore {
  sharedStore ??= createConversationStore(undefined, (message) => {
    for (const listener of storeErrorListeners) listener(message);
  });
  return sharedStore;
}

export interface ShellChat {
  state: ChatState;
  actions: ChatActions;
  dispatch: (action: ChatAction) => void;
  // The agent the next message goes to: the stored conversation's own.
  agentId: AgentId;
  // Another agent takes the conversation's next message; none while a turn runs.
  chooseAgent: (agentId: AgentId) => void;
}

// `preferredAgent` starts a project's first conversation.
export function useShellChat(
  project: { id: string; path: string },
  preferredAgent: AgentId,
  enabled: boolean,
  store: ConversationStore = defaultStore(),
): ShellChat {
  const [state, dispatch] = useReducer(chatReducer, initialChatState);
  const [agentId, setAgentId] = useState<AgentId>(preferredAgent);
  // The agent programs' own conversation ids, by agent.
  const resumeIds = useRef<Partial<Record<AgentId, string>>>({});
  // The stored conversation is shown: only then can the user add to it.
  const [restored, setRestored] = useState(false);
  const conversationId = useRef<string | null>(null);
  // The agent program's own id of the conversation, to resume it.
  const conversation = useRef<string | null>(null);
  // Stop was pressed while the message was still on its way: the session it
  // lands in is cancelled as soon as it is known.
  const stopAsked = useRef(false);
  // What the chat shows, for the callbacks that ask whether anything was said.
  const shown = useRef(state.items);
  shown.current = state.items;

  useEffect(() => {
    let active = true;
    dispatch({ type: "reset" });
    setRestored(false);
    conversationId.current = null;
    conversation.current = null;
    resumeIds.current = {};
    setAgentId(preferredAgent);
    // Events of a turn still running wait while the stored ones are read: the
    // read comes after every write made so far, so nothing is shown twice.
    const running = liveChats.get(project.id);
    const waiting: ChatAction[] = [];
    if (running) running.dispatch = (action) => waiting.push(action);
    const take = () => {
      for (const action of waiting) dispatch(action);
      if (running) running.dispatch = dispatch;
      setRestored(true);
    };
    let warned = false;
    const onStoreError = (message: string) => {
      if (!active || warned) return;
      warned = true;
      dispatch({ type: "note", text: `This conversation could not be saved: ${message}` });
    };
    storeErrorListeners.add(onStoreError);
    // An open last turn that this page does not run may be running in another
    // window of the program; only the back end knows.
    const whereIsTheTurn = async (rows: Parameters<typeof lastTurnOpen>[0]): Promise<OpenTurn> => {
      if (running !== undefined && running.live && running.ended === null) return "here";
      if (!lastTurnOpen(rows)) return "gone";
      const live = await client.projectHasLiveSession(project.id).catch(() => false);
      return live ? "elsewhere" : "gone";
    };
    store
      .open(project.id, preferredAgent)
      .then(async (stored) => {
        const lastTurn = await whereIsTheTurn(stored.rows);
        if (!active) return;
        const agent = stored.agentId ?? preferredAgent;
        conversationId.current = stored.id;
        resumeIds.current = { ...stored.resumeIds };
        conversation.current = stored.resumeIds[agent] ?? null;
        setAgentId(agent);
        dispatch({ type: "restored", state: restoredState(stored.rows, lastTurn) });
        take();
      })
      .catch((error: unknown) => {
        if (!active) return;
        dispatch({
          type: "note",
          text: `The earlier conversation could not be read: ${refusalText(error)} What you send now is not kept.`,
        });
        take();
      });
    return () => {
      active = false;
      storeErrorListeners.delete(onStoreError);
      // The turn goes on without a view; its events are still kept.
      const left = liveChats.get(project.id);
      if (left && (left === running || left.dispatch === dispatch)) left.dispatch = () => {};
    };
  }, [project.id, preferredAgent, store]);

  // The project's running session, whichever view started it.
  const currentSession = useCallback((): LiveSession | null => liveChats.get(project.id) ?? null, [project.id]);

  // The turn's end as the chat shows it and the conversation keeps it.
  const endTurn = useCallback(
    (entry: LiveSession, reason: "stopped" | "lost") => {
      entry.dispatch({ type: "turnEnded", reason });
      if (entry.turnOpen && entry.conversationId) store.appendTurnEnd(entry.conversationId, agentId, reason);
      entry.turnOpen = false;
    },
    [store, agentId],
  );

  // A turn handed to a session that ended without its result is over; the
  // end may come before the hand-over was answered.
  const endTurnOf = useCallback(
    (entry: LiveSession) => {
      if (entry.superseded || !entry.handedOver || !entry.ended) return;
      // A finished session's result ended its turn already.
      if (entry.ended.reason === "finished") return;
      endTurn(entry, entry.ended.reason === "stopped" ? "stopped" : "lost");
    },
    [endTurn],
  );

  // Hands the text to a new session; `resume` is the conversation to continue.
  const deliverFresh = useRef<(text: string, resume: string | null, target: Dispatch) => Promise<void>>(
    async () => {},
  );

  // The resumed conversation is gone: the same message goes to a new one.
  const retryFresh = useCallback(
    (entry: LiveSession) => {
      if (entry.retried || entry.superseded || entry.text === null) return;
      entry.retried = true;
      conversation.current = null;
      const others = { ...resumeIds.current };
      delete others[agentId];
      resumeIds.current = others;
      if (entry.conversationId) store.rememberResumeId(entry.conversationId, agentId, null);
      entry.dispatch({ type: "note", text: FRESH_CONVERSATION_NOTE });
      void deliverFresh.current(entry.text, null, entry.dispatch);
    },
    [store, agentId],
  );

  const start = useCallback(
    async (text: string, resume: string | null, target: Dispatch): Promise<LiveSession> => {
      const entry: LiveSession = {
        id: "",
        live: true,
        handedOver: false,
        ended: null,
        stopListening: () => {},
        dispatch: target,
        conversationId: conversationId.current,
        resumedFrom: resume,
        cliSessionId: null,
        started: false,
        resumeFailed: false,
        retried: false,
        text,
        turnOpen: true,
        superseded: false,
      };
      const conv = entry.conversationId;
      const onEvent = (event: AgentEvent) => {
        if (event.type === "sessionStart") {
          // A program that started on a conversation of its own instead of the
          // one it was asked to continue (an ACP agent) knows nothing of before.
          if (entry.resumedFrom !== null && !entry.started && event.data.sessionId !== entry.resumedFrom)
            entry.dispatch({ type: "note", text: FRESH_CONVERSATION_NOTE });
          entry.started = true;
          entry.cliSessionId = event.data.sessionId;
          conversation.current = event.data.sessionId;
          resumeIds.current = { ...resumeIds.current, [agentId]: event.data.sessionId };
          if (conv) {
            store.rememberResumeId(conv, agentId, event.data.sessionId);
            if (entry.id) store.recordSession(entry.id, conv, agentId, event.data.sessionId);
          }
        }
        const ending = event.type === "result" || (event.type === "error" && !event.data.recoverable);
        if (ending && entry.resumedFrom !== null && !entry.started) {
          // Not the user's turn failing: the conversation to resume is gone.
          entry.resumeFailed = true;
          return;
        }
        if (event.type === "result") entry.live = false;
        if (ending) entry.turnOpen = false;
        if (conv) store.appendEvent(conv, agentId, event);
        entry.dispatch({ type: "event", event });
      };
      const onEnd = (end: SessionEnd) => {
        entry.live = false;
        entry.ended = end;
        if (entry.id) store.endSession(entry.id);
        if (liveChats.get(project.id) === entry) liveChats.delete(project.id);
        if (entry.resumeFailed) {
          retryFresh(entry);
          return;
        }
        endTurnOf(entry);
      };
      const started = await client.startAgentSession(
        agentId,
        {
          projectPath: project.path,
          projectId: project.id,
          resumeFromCliSessionId: resume,
          ...(PROMPT_ON_START.has(agentId) ? { initialPrompt: text } : {}),
        },
        onEvent,
        onEnd,
      );
      entry.id = started.sessionId;
      entry.stopListening = started.stopListening;
      if (conv) {
        store.recordSession(entry.id, conv, agentId, entry.cliSessionId);
        if (entry.ended) store.endSession(entry.id);
      }
      const previous = liveChats.get(project.id);
      if (previous && previous !== entry) {
        previous.superseded = true;
        previous.stopListening();
      }
      if (!entry.ended) liveChats.set(project.id, entry);
      return entry;
    },
    [agentId, project.id, project.path, endTurnOf, retryFresh, store],
  );

  // The recovery fields let the back end start the agent again on its own
  // conversation when the session is gone from its registry.
  const userText = useCallback(
    (text: string, resume: string | null): SessionInput => ({
      kind: "userText",
      text,
      recoveryAgentId: agentId,
      recoveryProjectPath: project.path,
      recoveryProjectId: project.id,
      ...(resume !== null ? { recoveryResumeFromCliSessionId: resume } : {}),
    }),
    [agentId, project.id, project.path],
  );

  deliverFresh.current = async (text: string, resume: string | null, target: Dispatch) => {
    let fresh: LiveSession | null = null;
    try {
      fresh = await start(text, resume, target);
      if (stopAsked.current) {
        fresh.live = false;
        await client.cancelSession(fresh.id);
        return;
      }
      await client.sendToSession(fresh.id, userText(text, resume));
      fresh.handedOver = true;
      endTurnOf(fresh);
    } catch (error) {
      // A resumed session that ended before it said it started could not
      // continue its conversation.
      if (fresh && resume !== null && !fresh.started && refusalCode(error) === "session-ended") {
        fresh.resumeFailed = true;
        retryFresh(fresh);
        return;
      }
      target({ type: "sendFailed", message: refusalText(error) });
    }
  };

  const send = useCallback(
    async (text: string) => {
      const saidBefore = shown.current.some((item) => item.kind === "user");
      dispatch({ type: "userSent", text });
      if (conversationId.current) store.appendUser(conversationId.current, text);
      stopAsked.current = false;
      const current = currentSession();
      if (current?.live) {
        try {
          await client.sendToSession(current.id, userText(text, conversation.current));
          current.handedOver = true;
          current.turnOpen = true;
          current.text = text;
          endTurnOf(current);
          return;
        } catch (error) {
          const code = refusalCode(error);
          if (code !== "session-ended" && code !== "session-retired") {
            dispatch({ type: "sendFailed", message: refusalText(error) });
            return;
          }
          current.live = false;
        }
      }
      // An agent that gave no conversation id to continue (an ACP agent
      // without one, or one new to this chat) begins afresh.
      if (saidBefore && conversation.current === null) dispatch({ type: "note", text: FRESH_CONVERSATION_NOTE });
      await deliverFresh.current(text, conversation.current, dispatch);
    },
    [store, userText, endTurnOf, currentSession],
  );

  // A prompt of this page's session is answered in it; one of a turn another
  // window runs is found by its tool call.
  const answer = useCallback(
    async (requestId: string, input: SessionInput) => {
      const current = currentSession();
      try {
        if (current) {
          await client.sendToSession(current.id, input);
        } else if (input.kind === "permissionDecision") {
          await client.deliverPermissionDecision(project.id, input.toolUseId, input.requestId, input.decision);
        } else if (input.kind === "askUserAnswer") {
          await client.deliverAskUserAnswer(project.id, input.toolUseId, input.requestId, input.updatedInput);
        }
      } catch (error) {
        dispatch({ type: "answerFailed", requestId, message: refusalText(error) });
      }
    },
    [currentSession, project.id],
  );

  const cancel = useCallback(async () => {
    const running = currentSession();
    const current = running?.live ? running : null;
    stopAsked.current = true;
    dispatch({ type: "cancelRequested" });
    try {
      if (current) await client.cancelSession(current.id);
    } catch (error) {
      dispatch({ type: "sendFailed", message: refusalText(error) });
    }
    if (current) {
      current.live = false;
      endTurn(current, "stopped");
    } else {
      // The message was still on its way; its session is cancelled on arrival.
      dispatch({ type: "turnEnded", reason: "stopped" });
      if (conversationId.current) store.appendTurnEnd(conversationId.current, agentId, "stopped");
    }
  }, [endTurn, currentSession, store, agentId]);

  const chooseAgent = useCallback(
    (next: AgentId) => {
      if (state.busy || next === agentId) return;
      setAgentId(next);
      conversation.current = resumeIds.current[next] ?? null;
      if (conversationId.current) store.setAgent(conversationId.current, next);
    },
    [state.busy, agentId, store],
  );

  // What the user starts here stamps the project's activity (the library
  // orders by it); what the agent does on its own does not.
  const touch = () => void client.touchProject(project.id).catch(() => {});
  const actions: ChatActions =
    enabled && restored
      ? {
          send: (text) => {
            void send(text);
            touch();
          },
          cancel: () => {
            void cancel();
            touch();
          },
          answerPermission: (item, allow) => {
            dispatch({ type: "permissionAnswered", id: item.id, allowed: allow });
            void answer(item.requestId, {
              kind: "permissionDecision",
              toolUseId: item.toolUseId,
              requestId: item.requestId,
              decision: allow ? "allow_once" : "deny",
            });
            touch();
          },
          answerQuestion: (item, answers) => {
            dispatch({ type: "questionAnswered", requestId: item.requestId, answers });
            void answer(item.requestId, {
              kind: "askUserAnswer",
              toolUseId: item.toolUseId,
              requestId: item.requestId,
              updatedInput: { questions: item.questions, answers },
            });
            touch();
          },
        }
      : {};
  return { state, actions, dispatch, agentId, chooseAgent };
}
