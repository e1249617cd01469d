import { BRIDGE_GLOBAL, KestriloBridge } from '../bridge';

type Handler = (args: Record<string, unknown>) => unknown;

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

/**
 * A stand-in for the native bridge in specs: installs itself as the page's global, records
 * every invocation, answers through per-command handlers and can emit events to the page's
 * listeners the way the native event plugin does.
 */
export class FakeShellBridge implements KestriloBridge {
  readonly calls: RecordedCall[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly callbacks = new Map<number, { fn: (message: unknown) => void; once: boolean }>();
  private readonly listeners: { event: string; eventId: number; handler: number }[] = [];
  private nextId = 1;

  /** Answers `cmd` with the handler's result (a thrown error or a rejected promise rejects). */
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
    for (const listener of this.listeners.filter((l) => l.event === event)) {
      this.callback(listener.handler, { event, id: listener.eventId, payload });
    }
  }

  /** Calls a registered page callback as the native side would. */
  callback(id: number, message: unknown): void {
    const entry = this.callbacks.get(id);
    if (!entry) return;
    if (entry.once) this.callbacks.delete(id);
    entry.fn(message);
  }

  listenerCount(event: string): number {
    return this.listeners.filter((l) => l.event === event).length;
  }

  callbackCount(): number {
    return this.callbacks.size;
  }

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (handler) return handler(args);
    if (cmd === 'plugin:event|listen') {
      const eventId = this.nextId++;
      this.listeners.push({
        event: String(args['event']),
        eventId,
        handler: Number(args['handler']),
      });
      return eventId;
    }
    if (cmd === 'plugin:event|unlisten') {
      const at = this.listeners.findIndex((l) => l.eventId === args['eventId']);
      if (at >= 0) this.listeners.splice(at, 1);
      return null;
    }
    throw `Command ${cmd} not found`;
  }

  transformCallback(fn: (message: unknown) => void, once = false): number {
    const id = this.nextId++;
    this.callbacks.set(id, { fn, once });
    return id;
  }

  unregisterCallback(id: number): void {
    this.callbacks.delete(id);
  }
}
