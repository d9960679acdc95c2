// The page's side of the command bridge. The window shell injects a small
// native channel (`window.__quillbark_ipc`) into the program's own page only;
// everything here is built on its two calls: post a JSON text to the back end,
// and receive JSON texts from it, in the order the back end sent them.

import type { CommandArgs, CommandName } from "./commands.gen";
import type { CommandReplies } from "./replies.gen";

interface NativeIpc {
  post(message: string): void;
  setReceiver(receiver: (message: string) => void): void;
}

declare global {
  interface Window {
    __quillbark_ipc?: NativeIpc;
  }
}

type Inbound =
  | { kind: "reply"; id: number; ok: true; value: unknown }
  | { kind: "reply"; id: number; ok: false; error: string; code?: string; sentence?: string }
  | { kind: "channel"; channel: number; message: unknown }
  | { kind: "event"; event: string; payload: unknown };

export const EVENT_PREFIX = "quillbark://";

type Pending = {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  channels: number[];
};

// A command's refusal. Its message is the back end's text; a refusal the page
// branches on also carries its code ("session-ended") and its sentence alone.
export class CommandError extends Error {
  readonly code: string | null;
  readonly sentence: string;

  constructor(text: string, code: string | null = null, sentence: string = text) {
    super(text);
    this.name = "CommandError";
    this.code = code;
    this.sentence = sentence;
  }
}

const pending = new Map<number, Pending>();
const channels = new Map<number, Channel<never>>();
const listeners = new Map<string, Set<(payload: unknown) => void>>();
const anyListeners = new Set<(event: string, payload: unknown) => void>();
let nextId = 1;
let connected = false;

// A channel carries a command's progress messages; every message sent before
// the reply is delivered before it. It lives until the command's reply
// arrives, unless it was made to outlive the reply (a session's events go on
// after its start was answered): such a channel lives until it is closed.
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;
  readonly outlivesReply: boolean;

  constructor(onmessage: (message: T) => void = () => {}, options: { outlivesReply?: boolean } = {}) {
    this.id = nextId++;
    this.onmessage = onmessage;
    this.outlivesReply = options.outlivesReply === true;
  }

  // Stops delivery; later messages on it are dropped.
  close(): void {
    channels.delete(this.id);
    this.onmessage = () => {};
  }

  // The command table reads a channel argument as "__CHANNEL__:<id>".
  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

function nativeIpc(): NativeIpc {
  const ipc = window.__quillbark_ipc;
  if (!ipc) {
    throw new Error("The back end is not reachable from this page.");
  }
  if (!connected) {
    connected = true;
    // Messages that reached the page before it connected (events of start-up)
    // wait in the native queue. They are taken after the current turn, so that
    // the listeners a view registers together with its first call get them.
    queueMicrotask(() => ipc.setReceiver(receive));
  }
  return ipc;
}

function receive(text: string): void {
  let message: Inbound;
  try {
    message = JSON.parse(text) as Inbound;
  } catch {
    return;
  }
  switch (message.kind) {
    case "reply": {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      for (const id of call.channels) channels.delete(id);
      if (message.ok) call.resolve(message.value);
      else call.reject(new CommandError(message.error, message.code ?? null, message.sentence));
      return;
    }
    case "channel": {
      channels.get(message.channel)?.onmessage(message.message as never);
      return;
    }
    case "event": {
      for (const cb of [...(listeners.get(message.event) ?? [])]) cb(message.payload);
      for (const cb of [...anyListeners]) cb(message.event, message.payload);
      return;
    }
  }
}

function collectChannels(value: unknown, found: Channel<never>[]): void {
  if (value instanceof Channel) {
    found.push(value as Channel<never>);
  } else if (Array.isArray(value)) {
    for (const item of value) collectChannels(item, found);
  } else if (value !== null && typeof value === "object") {
    for (const item of Object.values(value)) collectChannels(item, found);
  }
}

// The arguments of a command: optional when it reads no key or its keys are
// not known yet, required otherwise.
type ArgsOf<N extends CommandName> = {} extends CommandArgs[N]
  ? [args?: CommandArgs[N]]
  : [args: CommandArgs[N]];

// The reply of a command: its own type once the command is built.
export type ReplyOf<N extends CommandName> = N extends keyof CommandReplies
  ? CommandReplies[N]
  : unknown;

// Calls a command of the back end by its catalogue name, with the keys it
// reads, and resolves with its one reply, or rejects with the back end's
// sentence.
export function invoke<N extends CommandName>(
  name: N,
  ...args: ArgsOf<N>
): Promise<ReplyOf<N>> {
  return call(name, args[0] ?? {}) as Promise<ReplyOf<N>>;
}

// Calls an operation of the window ("plugin:<area>|<op>"), which the window
// shell answers itself.
export function invokePlugin(
  operation: `plugin:${string}|${string}`,
  args: Record<string, unknown> = {},
): Promise<unknown> {
  return call(operation, args);
}

function call(name: string, args: object): Promise<unknown> {
  return new Promise<unknown>((resolve, reject) => {
    let ipc: NativeIpc;
    try {
      ipc = nativeIpc();
    } catch (error) {
      reject(error as Error);
      return;
    }
    const found: Channel<never>[] = [];
    collectChannels(args, found);
    const id = nextId++;
    for (const channel of found) channels.set(channel.id, channel);
    const replyBound = found.filter((c) => !c.outlivesReply).map((c) => c.id);
    pending.set(id, { resolve, reject, channels: replyBound });
    ipc.post(JSON.stringify({ kind: "invoke", id, cmd: name, args }));
  });
}

function fullEventName(event: string): string {
  return event.includes("://") || event.includes(":") ? event : EVENT_PREFIX + event;
}

// Listens to one back-end event; "pending-gates-changed" and
// "quillbark://pending-gates-changed" name the same event. Returns the
// function that stops listening.
export function listen<T = unknown>(event: string, cb: (payload: T) => void): () => void {
  nativeIpc();
  const name = fullEventName(event);
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  const entry = cb as (payload: unknown) => void;
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

// Listens to every back-end event, for views that show them all.
export function listenAll(cb: (event: string, payload: unknown) => void): () => void {
  nativeIpc();
  anyListeners.add(cb);
  return () => {
    anyListeners.delete(cb);
  };
}

export function bridgeAvailable(): boolean {
  return window.__quillbark_ipc !== undefined;
}
