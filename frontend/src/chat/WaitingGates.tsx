import { useEffect, useState } from "react";
import { client, refusalText, type PendingGateRow } from "../client";
import { PermissionCard, QuestionCard, type ChatActions } from "./ChatView";
import { chatReducer, initialChatState, replay, type ChatItem } from "./reducer";

// The prompts of the project that wait for the user and are not shown in the
// chat's own transcript (another session's, or one from before the view was
// opened). Listed from the back end and listed again whenever it says they
// changed; answered by their tool call, whichever session raised them.
export function WaitingGates({ projectId, shownToolUseIds }: { projectId: string; shownToolUseIds: Set<string> }) {
  const [gates, setGates] = useState<PendingGateRow[]>([]);
  const [problem, setProblem] = useState<string | null>(null);
  const [answered, setAnswered] = useState<Record<string, ChatItem>>({});

  useEffect(() => {
    let live = true;
    const load = () =>
      client
        .listPendingGates(projectId)
        .then((list) => {
          if (!live) return;
          setGates(list);
          setProblem(null);
        })
        .catch((error) => live && setProblem(refusalText(error)));
    load();
    const stop = client.onPendingGatesChanged((changed) => {
      if (changed === null || changed === projectId) load();
    });
    return () => {
      live = false;
      stop();
    };
  }, [projectId]);

  const items: ChatItem[] = [];
  for (const gate of gates) {
    if (shownToolUseIds.has(gate.toolUseId)) continue;
    const item = answered[gate.toolUseId] ?? replay([gate.event]).items[0];
    if (item && (item.kind === "permission" || item.kind === "question")) items.push({ ...item, key: gate.toolUseId });
  }
  if (items.length === 0 && problem === null) return null;

  const settle = (toolUseId: string, item: ChatItem, action: Parameters<typeof chatReducer>[1]) => {
    const next = chatReducer({ ...initialChatState, items: [item] }, action).items[0];
    setAnswered((a) => ({ ...a, [toolUseId]: next }));
  };
  const failed = (toolUseId: string) => (error: unknown) => {
    setAnswered((a) => {
      const { [toolUseId]: _, ...rest } = a;
      return rest;
    });
    setProblem(refusalText(error));
  };
  // An answer is the user's doing: it stamps the project's activity.
  const touch = () => void client.touchProject(projectId).catch(() => {});
  const actions: ChatActions = {
    answerPermission: (item, allow) => {
      settle(item.toolUseId, item, { type: "permissionAnswered", id: item.id, allowed: allow });
      client
        .deliverPermissionDecision(projectId, item.toolUseId, item.requestId, allow ? "allow_once" : "deny")
        .catch(failed(item.toolUseId));
      touch();
    },
    answerQuestion: (item, answers) => {
      settle(item.toolUseId, item, { type: "questionAnswered", requestId: item.requestId, answers });
      client
        .deliverAskUserAnswer(projectId, item.toolUseId, item.requestId, { questions: item.questions, answers })
        .catch(failed(item.toolUseId));
      touch();
    },
  };

  return (
    <section className="waiting" aria-label="Waiting for you">
      <header className="waiting-title">Waiting for you{items.length > 0 ? ` · ${items.length}` : ""}</header>
      {problem && (
        <p className="notice notice-error" role="alert">
          {problem}
        </p>
      )}
      {items.map((item) =>
        item.kind === "permission" ? (
          <PermissionCard key={item.key} item={item} actions={actions} />
        ) : item.kind === "question" ? (
          <QuestionCard key={item.key} item={item} actions={actions} />
        ) : null,
      )}
    </section>
  );
}
