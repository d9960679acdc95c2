// A project's chat with one agent in shell mode: the first message starts a
// session and is handed to it; a message while that session is still there
// goes to it; once its turn ended, the next message starts a fresh session
// that resumes the same conversation. Prompts are answered in the session
// that raised them; Stop cancels the running turn.

import { useCallback, useEffect, useReducer, useRef } from "react";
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
import { chatReducer, initialChatState, type ChatAction, type ChatState } from "./reducer";

interface LiveSession {
  id: string;
  // False once its turn's result came: the back end ends the session then.
  live: boolean;
  // The message was handed over: from here on the session must be there.
  handedOver: boolean;
  // The session's end, once its channel said so.
  ended: SessionEnd | null;
  stopListening: () => void;
}

export function useShellChat(
  project: { id: string; path: string },
  agentId: AgentId,
  enabled: boolean,
): { state: ChatState; actions: ChatActions; dispatch: (action: ChatAction) => void } {
  const [state, dispatch] = useReducer(chatReducer, initialChatState);
  const session = useRef<LiveSession | null>(null);
  // The agent program's own id of the conversation, to resume it.
  const conversation = useRef<string | null>(null);
  // Stop was pressed while the message was still on its way: the session it
  // lands in is cancelled as soon as it is known.
  const stopAsked = useRef(false);

  useEffect(() => {
    dispatch({ type: "reset" });
    conversation.current = null;
    return () => {
      session.current?.stopListening();
      session.current = null;
    };
  }, [project.id]);

  // A turn handed to a session that ended without its result is over; the
  // end may come before the hand-over was answered.
  const endTurnOf = useCallback((entry: LiveSession) => {
    if (session.current !== entry || !entry.handedOver || !entry.ended) return;
    // A finished session's result ended its turn already.
    if (entry.ended.reason === "finished") return;
    dispatch({ type: "turnEnded", reason: entry.ended.reason === "stopped" ? "stopped" : "lost" });
  }, []);

  const start = useCallback(async (): Promise<LiveSession> => {
    const entry: LiveSession = {
      id: "",
      live: true,
      handedOver: false,
      ended: null,
      stopListening: () => {},
    };
    const onEvent = (event: AgentEvent) => {
      if (event.type === "sessionStart") conversation.current = event.data.sessionId;
      if (event.type === "result") entry.live = false;
      dispatch({ type: "event", event });
    };
    const onEnd = (end: SessionEnd) => {
      entry.live = false;
      entry.ended = end;
      endTurnOf(entry);
    };
    const started = await client.startAgentSession(
      agentId,
      {
        projectPath: project.path,
        projectId: project.id,
        resumeFromCliSessionId: conversation.current,
      },
      onEvent,
      onEnd,
    );
    entry.id = started.sessionId;
    entry.stopListening = started.stopListening;
    session.current?.stopListening();
    session.current = entry;
    return entry;
  }, [agentId, project.id, project.path, endTurnOf]);

  const send = useCallback(
    async (text: string) => {
      dispatch({ type: "userSent", text });
      stopAsked.current = false;
      const input: SessionInput = { kind: "userText", text };
      try {
        const current = session.current;
        if (current?.live) {
          try {
            await client.sendToSession(current.id, input);
            current.handedOver = true;
            endTurnOf(current);
            return;
          } catch (error) {
            const code = refusalCode(error);
            if (code !== "session-ended" && code !== "session-retired") throw error;
            current.live = false;
          }
        }
        const fresh = await start();
        if (stopAsked.current) {
          fresh.live = false;
          await client.cancelSession(fresh.id);
          return;
        }
        await client.sendToSession(fresh.id, input);
        fresh.handedOver = true;
        endTurnOf(fresh);
      } catch (error) {
        dispatch({ type: "sendFailed", message: refusalText(error) });
      }
    },
    [start, endTurnOf],
  );

  const answer = useCallback(async (requestId: string, input: SessionInput) => {
    const current = session.current;
    try {
      if (!current) throw new Error("This chat has no session to answer in any more.");
      await client.sendToSession(current.id, input);
    } catch (error) {
      dispatch({ type: "answerFailed", requestId, message: refusalText(error) });
    }
  }, []);

  const cancel = useCallback(async () => {
    const current = session.current?.live ? session.current : null;
    stopAsked.current = true;
    dispatch({ type: "cancelRequested" });
    try {
      if (current) await client.cancelSession(current.id);
    } catch (error) {
      dispatch({ type: "sendFailed", message: refusalText(error) });
    }
    if (current) current.live = false;
    dispatch({ type: "turnEnded", reason: "stopped" });
  }, []);

  const actions: ChatActions = enabled
    ? {
        send: (text) => void send(text),
        cancel: () => void cancel(),
        answerPermission: (item, allow) => {
          dispatch({ type: "permissionAnswered", id: item.id, allowed: allow });
          void answer(item.requestId, {
            kind: "permissionDecision",
            toolUseId: item.toolUseId,
            requestId: item.requestId,
            decision: allow ? "allow_once" : "deny",
          });
        },
        answerQuestion: (item, answers) => {
          dispatch({ type: "questionAnswered", requestId: item.requestId, answers });
          void answer(item.requestId, {
            kind: "askUserAnswer",
            toolUseId: item.toolUseId,
            requestId: item.requestId,
            updatedInput: { questions: item.questions, answers },
          });
        },
      }
    : {};
  return { state, actions, dispatch };
}
