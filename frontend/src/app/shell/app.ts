import { invoke } from './core';
import { EventCallback, UnlistenFn, listen } from './event';

/**
 * The application's own commands and its check event, typed once. The names here are the
 * native side's; nothing else in the front end spells them.
 */

/** The event that brings a check's entries back: {"body": [entries]} on the native route. */
export const PROXY_PROGRESS_EVENT = 'proxy-progress';

/** The protocols a check can select proxies by. */
export type CheckProtocol = 'http' | 'https' | 'socks5';

/** What a check is given: the page's own parse of the input and the session it runs for. */
export interface CheckProxiesArgs {
  proxies: string[];
  protocol: CheckProtocol;
  /** The access token, or null when no user is signed in. */
  token: string | null;
  /** The API base for the service's IP-information endpoint; null: the built-in one. */
  apiBaseUrl: string | null;
}

/**
 * Hands a check to the native side, which answers at once and later emits one
 * `PROXY_PROGRESS_EVENT` with the result. Rejects when the call cannot be sent or is refused.
 */
export async function checkProxies(args: CheckProxiesArgs): Promise<void> {
  await invoke<null>('check_proxies_native_async', {
    proxies: args.proxies,
    protocol: args.protocol,
    token: args.token,
    apiBaseUrl: args.apiBaseUrl,
  });
}

/** Takes the link the application was started with, once: later calls answer null. */
export async function consumePendingDeepLink(): Promise<string | null> {
  return (await invoke<string | null>('consume_pending_deep_link')) ?? null;
}

/** Listens for every later check event, from any source; resolves with the end of listening. */
export function onProxyProgress(handler: EventCallback<unknown>): Promise<UnlistenFn> {
  return listen<unknown>(PROXY_PROGRESS_EVENT, handler);
}
