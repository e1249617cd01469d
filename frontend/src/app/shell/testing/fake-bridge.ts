import { BRIDGE_GLOBAL, BridgeEvent, KestriloBridge } from '../bridge';

type Handler = (args: Record<string, unknown>) => unknown;

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

/**
 * A stand-in for the native bridge in specs: installs itself as the page's global, records
 * every invocation (listening included), answers through per-command handlers and delivers
 * events and channel messages the way the native side does.
 */
export class FakeShellBridge implements KestriloBridge {
  readonly calls: RecordedCall[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly channels = new Map<number, (event: BridgeEvent) => void>();
  private readonly listeners: { event: string; listener: number }[] = [];
  private lastListener = 0;

  /** Answers `cmd` with the handler's result (a thrown value or a rejected promise rejects). */
  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  install(): this {
    (globalThis as Record<string, unknown>)[BRIDGE_GLOBAL] = this;
    return this;
  }

  uninstall(): void {
    delete (globalThis as Record<string, unknown>)[BRIDGE_GLOBAL];
  }

  /** Delivers `payload` to every page listener of `event`. */
  emit(event: string, payload: unknown): void {
    for (const { listener } of this.listeners.filter((l) => l.event === event)) {
      this.send(listener, event, payload);
    }
  }

  /** Sends one message to a channel or listener by its number. */
  send(listener: number, event: string, payload: unknown): void {
    this.channels.get(listener)?.({ event, id: listener, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.filter((l) => l.event === event).length;
  }

  openChannels(): number {
    return this.channels.size;
  }

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (handler) return handler(args);
    if (cmd === 'plugin:event|listen') {
      this.listeners.push({ event: String(args['event']), listener: Number(args['listener']) });
      return args['listener'];
    }
    if (cmd === 'plugin:event|unlisten') {
      const at = this.listeners.findIndex((l) => l.listener === args['listener']);
      if (at >= 0) this.listeners.splice(at, 1);
      return null;
    }
    throw `Command ${cmd} not found`;
  }

  async listen(event: string, handler: (event: BridgeEvent) => void): Promise<() => void> {
    const listener = this.channel(handler);
    try {
      await this.invoke('plugin:event|listen', { event, listener });
    } catch (error) {
      this.closeChannel(listener);
      throw error;
    }
    let listening = true;
    return () => {
      if (!listening) return;
      listening = false;
      this.closeChannel(listener);
      void this.invoke('plugin:event|unlisten', { event, listener });
    };
  }

  channel(handler: (event: BridgeEvent) => void): number {
    this.lastListener += 1;
    this.channels.set(this.lastListener, handler);
    return this.lastListener;
  }

  closeChannel(id: number): void {
    this.channels.delete(id);
  }
}
