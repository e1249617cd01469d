/**
 * The page-wide SVG store behind every `app-icon`: a successful fetch is kept
 * for the page's lifetime, and icons asking for a name whose fetch is still in
 * flight share that one fetch. Failures are not kept, so the next icon retries.
 */
export const svgCache = new Map<string, string>();
export const pendingSvgRequests = new Map<string, Promise<string | null>>();

export function fetchSvg(name: string): Promise<string | null> {
  const pending = pendingSvgRequests.get(name);
  if (pending) {
    return pending;
  }
  const request = fetch(`/assets/${name}.svg`, { cache: 'reload' })
    .then(async (response) => (response.ok ? response.text() : null))
    .then((text) => (text !== null && looksLikeSvg(text) ? text : null))
    .catch(() => null)
    .then((text) => {
      if (text !== null) {
        svgCache.set(name, text);
      }
      return text;
    })
    .finally(() => pendingSvgRequests.delete(name));
  pendingSvgRequests.set(name, request);
  return request;
}

/**
 * The shell answers a file it does not have with the page frame and status 200,
 * so an answer only counts when it is SVG markup.
 */
export function looksLikeSvg(text: string): boolean {
  return /^\s*(<\?xml[^>]*>\s*)?(<!--[\s\S]*?-->\s*)*(<!DOCTYPE svg[^>]*>\s*)?<svg[\s>]/i.test(
    text,
  );
}

/** Trims, drops an "assets/" prefix and a ".svg"/".png" suffix, and keeps only safe name characters. */
export function normalizeIconName(raw: string | null | undefined): string {
  return (raw ?? '')
    .trim()
    .replace(/^\/?assets\//, '')
    .replace(/\.(svg|png)$/i, '')
    .replace(/[^A-Za-z0-9/_-]/g, '');
}

/** A number or a plain decimal text becomes pixels; any other text is a CSS length as written. */
export function toCssSize(value: number | string | null | undefined): string | null {
  if (value === null || value === undefined || value === '') {
    return null;
  }
  if (typeof value === 'number') {
    return `${value}px`;
  }
  return /^\d+(\.\d+)?$/.test(value) ? `${value}px` : value;
}
