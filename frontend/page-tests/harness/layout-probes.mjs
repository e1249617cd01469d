// Measurements of the proxy page's result view, run inside the page. Each probe is a plain
// function of its one argument that uses nothing from its surroundings, so it can be handed to
// playwright's `page.evaluate(probe, argument)` as well as to a WebDriver session as
// `return (${probe})(arguments[0])`.

// Columns that hold words and short codes (Status, Country, Quality Level): none of their words
// may break. The others (Proxy, Resolved IP, Risk Score) hold addresses, URIs and long scores,
// which may break anywhere once they are wider than the cell.
export const WORD_COLUMNS = [1, 2, 4];

/**
 * Every word of the result table that is split over lines although it must not be: any word
 * of the header or of a column in `wordColumns`, and elsewhere a word no wider than its cell.
 * Also every cell whose text runs out of it sideways, as "overflow: <text>".
 */
export function brokenWords(wordColumns) {
  const broken = [];
  for (const row of document.querySelectorAll('app-result-table .row')) {
    const head = row.classList.contains('head');
    Array.from(row.children).forEach((cell, column) => {
      if (cell.scrollWidth > cell.clientWidth) broken.push(`overflow: ${cell.textContent.trim()}`);
      const style = getComputedStyle(cell);
      const room =
        cell.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      for (let text = walker.nextNode(); text; text = walker.nextNode()) {
        for (const match of text.data.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(text, match.index);
          range.setEnd(text, match.index + match[0].length);
          const rects = Array.from(range.getClientRects()).filter((r) => r.width > 0);
          const lines = new Set(rects.map((r) => Math.round(r.top))).size;
          const width = rects.reduce((sum, r) => sum + r.width, 0);
          const mustHold = head || wordColumns.includes(column) || width <= room;
          if (lines > 1 && mustHold) broken.push(match[0]);
        }
      }
    });
  }
  return broken;
}

/**
 * What of the "Connection Error" panel lies outside the window or outside the panel's visible
 * box: its steps, the support link and the button row below it. Empty when all shows; null
 * when no panel is shown.
 */
export function connectionErrorHidden() {
  const panel = document.querySelector('.connection-error');
  if (!panel) return null;
  const frame = panel.getBoundingClientRect();
  const style = getComputedStyle(panel);
  const inside = {
    top: Math.max(0, frame.top + parseFloat(style.borderTopWidth)),
    bottom: Math.min(innerHeight, frame.bottom - parseFloat(style.borderBottomWidth)),
  };
  const hidden = [];
  if (panel.scrollHeight > panel.clientHeight) hidden.push('the panel scrolls');
  const parts = [
    ...Array.from(panel.querySelectorAll('.steps li'), (li, i) => [`step ${i + 1}`, li]),
    ['the support link', panel.querySelector('.steps a')],
  ];
  if (parts.length !== 5) hidden.push(`${parts.length - 1} steps`);
  for (const [name, element] of parts) {
    const box = element?.getBoundingClientRect();
    if (!box || box.top < inside.top || box.bottom > inside.bottom + 0.5) hidden.push(name);
  }
  const buttons = document.querySelector('.result-actions')?.getBoundingClientRect();
  if (!buttons || buttons.top < frame.bottom || buttons.bottom > innerHeight) {
    hidden.push('the button row');
  }
  return hidden;
}
