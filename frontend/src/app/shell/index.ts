// The front end's one typed wrapper of the native shell's page bridge.
export { isInShell } from './bridge';
export { invoke } from './core';
export { PROXY_PROGRESS_EVENT, checkProxies, consumePendingDeepLink, onProxyProgress } from './app';
export type { CheckProtocol, CheckProxiesArgs } from './app';
export type { InvokeArgs } from './core';
export { listen } from './event';
export type { EventCallback, ShellEvent, UnlistenFn } from './event';
export { save } from './dialog';
export type { DialogFilter, SaveDialogOptions } from './dialog';
export { BaseDirectory, writeTextFile } from './fs';
export type { WriteFileOptions } from './fs';
export { openUrl } from './opener';
export { check, Update } from './updater';
export type { DownloadEvent, UpdateMetadata } from './updater';
export { relaunch } from './process';
