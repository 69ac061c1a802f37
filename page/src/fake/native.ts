// An in-memory stand-in for the whole native side: application commands,
// events, the settings store, the URL opener, window, updater and process
// services. It speaks the same DOM-event transport as the shell's shim, so the
// page's bridge runs unchanged against it.

export interface FakeUpdate {
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
}

export interface FakeOptions {
  config?: Record<string, unknown>;
  /** Engine code returned by get_graphics_engine; a string makes it fail with that text. */
  graphicsEngine?: number | string;
  /** Initial content of the settings store. */
  settings?: Record<string, unknown>;
  /** What updater.check answers: an update, null for none, or a failure text. */
  update?: FakeUpdate | null | { error: string };
  /** Milliseconds before each reply (0 answers on the next task). */
  latency?: number;
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>, call: Call) => unknown | Promise<unknown>;

interface Held {
  call: Call;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

export const DEFAULT_CONFIG: Record<string, unknown> = {
  WEBSITE_URL: 'https://quarnel.test',
  WIKI_URL: 'https://quarnel.test/wiki',
  REGISTER_URL: 'https://quarnel.test/register',
  DISCORD_INVITE: 'https://chat.quarnel.test/invite',
  API_URL: 'https://api.quarnel.test',
  CLIENTS: { 'Quarnel OpenGL': 'quarnel_gl', 'Quarnel DirectX': 'quarnel_dx' },
};

const OPENER_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];

export class FakeNative {
  readonly calls: Call[] = [];
  readonly events: { event: string; payload: unknown }[] = [];
  readonly openedUrls: string[] = [];
  /** Every store.set, in order, as the native store would see it. */
  readonly storeWrites: { key: string; value: unknown }[] = [];
  readonly settings: Map<string, unknown>;
  storeLoaded = false;
  /** The download limit last set, in bytes per second (0 is off). */
  downloadLimit = 0;
  windowClosed = false;
  restarted = false;
  dragging = 0;
  config: Record<string, unknown>;
  graphicsEngine: number | string;
  update: FakeUpdate | null | { error: string };
  latency: number;

  private readonly overrides = new Map<string, Handler>();
  private readonly holds = new Set<string>();
  private readonly held: Held[] = [];
  private lastChannel: number | null = null;
  private target: Window | null = null;
  private readonly detach: (() => void)[] = [];

  constructor(options: FakeOptions = {}) {
    this.config = { ...DEFAULT_CONFIG, ...(options.config ?? {}) };
    this.graphicsEngine = options.graphicsEngine ?? 1;
    this.settings = new Map(Object.entries(options.settings ?? {}));
    this.update = options.update === undefined ? null : options.update;
    this.latency = options.latency ?? 0;
  }

  /** Starts answering the page's calls on `target`. */
  install(target: Window = window): this {
    this.target = target;
    const onCall = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (typeof detail !== 'string') return;
      const { id, cmd, args } = JSON.parse(detail) as { id: number; cmd: string; args: Record<string, unknown> };
      this.receive(id, cmd, args ?? {});
    };
    target.addEventListener('quarnel:call', onCall);
    this.detach.push(() => target.removeEventListener('quarnel:call', onCall));
    return this;
  }

  uninstall(): void {
    for (const off of this.detach.splice(0)) off();
    this.target = null;
  }

  /** Replaces the behaviour of one command or service operation. */
  on(cmd: string, handler: Handler): this {
    this.overrides.set(cmd, handler);
    return this;
  }

  /** Makes calls of `cmd` wait until the test settles them with `release`. */
  hold(cmd: string): this {
    this.holds.add(cmd);
    return this;
  }

  /** Settles the oldest held call of `cmd`; returns false when none is waiting. */
  release(cmd: string, outcome: { ok?: unknown; error?: string } = {}): boolean {
    const index = this.held.findIndex((h) => h.call.cmd === cmd);
    if (index < 0) return false;
    const [h] = this.held.splice(index, 1);
    if (outcome.error !== undefined) h.reject(outcome.error);
    else h.resolve(outcome.ok ?? null);
    return true;
  }

  heldCalls(cmd: string): number {
    return this.held.filter((h) => h.call.cmd === cmd).length;
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /** Broadcasts a native event to the page. */
  emit(event: string, payload: unknown = null): void {
    this.events.push({ event, payload });
    this.dispatch('quarnel:event', { event, payload });
  }

  /** Sends one message on the channel of the latest updater download. */
  sendUpdaterMessage(message: unknown): void {
    if (this.lastChannel === null) throw new Error('no updater download is running');
    this.dispatch('quarnel:channel', { channel: this.lastChannel, message });
  }

  private dispatch(type: string, body: unknown): void {
    this.target?.dispatchEvent(new CustomEvent(type, { detail: JSON.stringify(body) }));
  }

  private receive(id: number, cmd: string, args: Record<string, unknown>): void {
    const call = { cmd, args };
    this.calls.push(call);
    if (cmd === 'updater.download_and_install') this.lastChannel = Number(args.channel);
    const answer = new Promise<unknown>((resolve, reject) => {
      if (this.holds.has(cmd)) {
        this.held.push({ call, resolve, reject });
        return;
      }
      try {
        const override = this.overrides.get(cmd);
        Promise.resolve(override ? override(args, call) : this.handle(call)).then(resolve, reject);
      } catch (error) {
        reject(error);
      }
    });
    answer.then(
      (ok) => this.reply({ id, ok: ok === undefined ? null : ok }),
      (error) => this.reply({ id, error: error instanceof Error ? error.message : String(error) }),
    );
  }

  private reply(body: { id: number; ok?: unknown; error?: string }): void {
    // Native replies always arrive on a later task, never inside the dispatch.
    setTimeout(() => this.dispatch('quarnel:reply', body), this.latency);
  }

  private handle({ cmd, args }: Call): unknown {
    switch (cmd) {
      case 'get_config': {
        const key = args.key;
        if (typeof key !== 'string') throw `invalid args \`key\` for command \`get_config\`: command get_config missing required key key`;
        if (!Object.prototype.hasOwnProperty.call(this.config, key)) throw `Configuration key not found: ${key}`;
        return this.config[key];
      }
      case 'start_download':
      case 'repair_client':
      case 'apply_update':
        return null;
      case 'has_staged_update':
        return false;
      case 'pause_download':
        return false;
      case 'set_download_limit':
        if (typeof args.bytesPerSecond !== 'number') {
          throw 'invalid args `bytesPerSecond` for command `set_download_limit`: command set_download_limit missing required key bytesPerSecond';
        }
        this.downloadLimit = args.bytesPerSecond;
        return null;
      case 'start_game':
        if (typeof args.clientName !== 'string') {
          throw 'invalid args `clientName` for command `start_game`: command start_game missing required key clientName';
        }
        return null;
      case 'get_graphics_engine':
        if (typeof this.graphicsEngine === 'string') throw this.graphicsEngine;
        return this.graphicsEngine;
      case 'clean_client':
        return [];
      case 'read_client_files':
        return {};
      case 'window.close':
        this.windowClosed = true;
        return null;
      case 'window.start_dragging':
        this.dragging++;
        return null;
      case 'store.load':
        this.storeLoaded = true;
        return null;
      case 'store.get':
        return this.settings.has(String(args.key)) ? this.settings.get(String(args.key)) : null;
      case 'store.set':
        this.settings.set(String(args.key), args.value);
        this.storeWrites.push({ key: String(args.key), value: args.value });
        return null;
      case 'store.delete': {
        const existed = this.settings.delete(String(args.key));
        this.storeWrites.push({ key: String(args.key), value: undefined });
        return existed;
      }
      case 'opener.open_url': {
        const url = String(args.url);
        if (!OPENER_SCHEMES.some((scheme) => url.startsWith(scheme))) throw `Not allowed to open url ${url}`;
        this.openedUrls.push(url);
        return null;
      }
      case 'updater.check': {
        const update = this.update;
        if (update && 'error' in update) throw update.error;
        if (!update) return null;
        return {
          rid: 1,
          currentVersion: update.currentVersion ?? '1.0.0',
          version: update.version,
          date: update.date ?? null,
          body: update.body ?? null,
          rawJson: {},
        };
      }
      case 'updater.download_and_install':
        // Without an override the download streams nothing and succeeds at once;
        // tests that need the stream hold the call and send messages themselves.
        return null;
      case 'process.restart':
        this.restarted = true;
        return new Promise(() => {}); // the process is replaced; no answer
      default:
        if (cmd.includes('.')) throw `Command ${cmd} not allowed by ACL`;
        throw `Command ${cmd} not found`;
    }
  }
}
