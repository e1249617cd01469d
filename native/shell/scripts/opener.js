// Link handling of the opener plugin, injected after the bridge. A click on a link that opens a
// new window (target "_blank") or that is made with Ctrl or Shift held goes to the system's
// default handler through `open_url` instead of the web view, when the page did not cancel the
// click, it was made with the main button and without Meta or Alt, and the address is http,
// https, mailto or tel. The listener sits on the window in the bubbling phase so that the
// page's own handlers run first and can cancel the click.
(function () {
  'use strict';
  const SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);

  const linkOf = (event) => {
    const path = typeof event.composedPath === 'function' ? event.composedPath() : [event.target];
    for (const node of path) {
      if (node && (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement)) return node;
      if (node && node instanceof SVGAElement) return node;
    }
    return null;
  };

  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = linkOf(event);
    if (!link) return;
    const href = typeof link.href === 'string' ? link.href : link.href && link.href.baseVal;
    const target = typeof link.target === 'string' ? link.target : link.target && link.target.baseVal;
    if (!href || !(target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URL(href, document.baseURI);
    } catch {
      return;
    }
    if (!SCHEMES.has(url.protocol)) return;
    event.preventDefault();
    window.__KESTRILO__.invoke('plugin:opener|open_url', { url: url.href }).catch((error) =>
      console.error('Failed to open the link:', error),
    );
  });
})();
