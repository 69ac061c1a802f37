// The only module that talks to the native side. The shell's shim lives in an
// isolated script world, so the two sides share nothing but the DOM: every
// message is a CustomEvent on `window` whose detail is a JSON string
// (docs/transport.md).

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

interface Reply {
  id: number;
  ok?: unknown;
  error?: unknown;
}

interface EventMessage {
  event: string;
  payload: unknown;
}

interface ChannelMessage {
  channel: number;
  message: unknown;
}

export interface BridgeEvent<T> {
  payload: T;
}

const CALL = 'quarnel:call';
const REPLY = 'quarnel:reply';
const EVENT = 'quarnel:event';
const CHANNEL = 'quarnel:channel';

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<(event: BridgeEvent<unknown>) => void>>();
const channels = new Map<number, (message: unknown) => void>();
let nextCallId = 1;
let nextChannelId = 1;
let attached = false;

function parse<T>(event: Event): T | undefined {
  const detail = (event as CustomEvent<unknown>).detail;
  if (typeof detail !== 'string') return undefined;
  try {
    return JSON.parse(detail) as T;
  } catch {
    return undefined;
  }
}

function onReply(event: Event): void {
  const reply = parse<Reply>(event);
  if (!reply || typeof reply.id !== 'number') return;
  const call = pending.get(reply.id);
  if (!call) return;
  pending.delete(reply.id);
  if (Object.prototype.hasOwnProperty.call(reply, 'error')) call.reject(reply.error);
  else call.resolve(reply.ok ?? null);
}

function onEvent(event: Event): void {
  const message = parse<EventMessage>(event);
  if (!message || typeof message.event !== 'string') return;
  const handlers = listeners.get(message.event);
  if (!handlers) return;
  // Copy first: a handler may unlisten while we iterate.
  for (const handler of [...handlers]) {
    try {
      handler({ payload: message.payload });
    } catch (error) {
      console.error(error);
    }
  }
}

function onChannel(event: Event): void {
  const message = parse<ChannelMessage>(event);
  if (!message || typeof message.channel !== 'number') return;
  channels.get(message.channel)?.(message.message);
}

function attach(): void {
  if (attached) return;
  attached = true;
  window.addEventListener(REPLY, onReply);
  window.addEventListener(EVENT, onEvent);
  window.addEventListener(CHANNEL, onChannel);
}

/** Calls a command or a `service.operation`; rejects with the failure string as sent. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  attach();
  const id = nextCallId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    let detail: string;
    try {
      detail = JSON.stringify({ id, cmd, args });
    } catch (error) {
      pending.delete(id);
      reject(String(error));
      return;
    }
    window.dispatchEvent(new CustomEvent(CALL, { detail }));
  });
}

/** Registers a handler for a native event; the returned function removes it. */
export function listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void): () => void {
  attach();
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Set();
    listeners.set(event, handlers);
  }
  // Wrap so that registering the same function twice gives two independent listeners.
  const entry = (e: BridgeEvent<unknown>) => handler(e as BridgeEvent<T>);
  handlers.add(entry);
  return () => {
    handlers.delete(entry);
  };
}

// ---- platform services --------------------------------------------------

export const SETTINGS_PATH = 'settings.json';

export function closeWindow(): Promise<void> {
  return invoke<null>('window.close').then(() => undefined);
}

export function startDragging(): Promise<void> {
  return invoke<null>('window.start_dragging').then(() => undefined);
}

export const store = {
  load(path: string = SETTINGS_PATH): Promise<void> {
    return invoke<null>('store.load', { path }).then(() => undefined);
  },
  /** Resolves with undefined when the key is absent. */
  get<T = unknown>(key: string, path: string = SETTINGS_PATH): Promise<T | undefined> {
    return invoke<T | null>('store.get', { path, key }).then((value) => value ?? undefined);
  },
  set(key: string, value: Json, path: string = SETTINGS_PATH): Promise<void> {
    return invoke<null>('store.set', { path, key, value }).then(() => undefined);
  },
  delete(key: string, path: string = SETTINGS_PATH): Promise<void> {
    return invoke<boolean>('store.delete', { path, key }).then(() => undefined);
  },
};

export function openUrl(url: string): Promise<void> {
  return invoke<null>('opener.open_url', { url }).then(() => undefined);
}

export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export const updater = {
  check(): Promise<UpdateHandle | null> {
    return invoke<UpdateHandle | null>('updater.check');
  },
  /**
   * Streams progress through a channel of our own numbering; the native side
   * sends every channel message before it answers the call.
   */
  async downloadAndInstall(rid: number, onEvent: (event: DownloadEvent) => void): Promise<void> {
    attach();
    const channel = nextChannelId++;
    channels.set(channel, (message) => onEvent(message as DownloadEvent));
    try {
      await invoke<null>('updater.download_and_install', { rid, channel });
    } finally {
      channels.delete(channel);
    }
  },
};

export function restartProcess(): Promise<void> {
  return invoke<null>('process.restart').then(() => undefined);
}
