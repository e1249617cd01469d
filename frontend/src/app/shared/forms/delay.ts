import { DestroyRef } from '@angular/core';

/** Waits `ms`; answers false instead when the owner is destroyed first, so nothing acts late. */
export function delayWhileAlive(ms: number, destroyRef: DestroyRef): Promise<boolean> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      stop();
      resolve(true);
    }, ms);
    const stop = destroyRef.onDestroy(() => {
      clearTimeout(timer);
      resolve(false);
    });
  });
}
