/** How many entries of a list are serialised in one step. */
export const ENTRIES_PER_STEP = 500;

interface ListText {
  readonly list: readonly unknown[];
  /** The JSON texts of the steps done so far, each without its brackets. */
  parts: string[];
  /** The first entry not serialised yet. */
  next: number;
  /** The whole text, once every entry is done. */
  text: string | null;
}

/**
 * Turns a state record into the same compact JSON text as `JSON.stringify`, keeping the text of
 * every list field until that field holds another list. A result list of thousands of entries
 * is then serialised once when it arrives, not again at every keystroke that changes some other
 * field; and it can be serialised a few hundred entries at a time (`prepare`), so that the
 * window goes on drawing and taking input meanwhile. Lists in the state are replaced, never
 * changed in place, so the same list always has the same text.
 */
export class StateRecordWriter {
  private readonly lists = new Map<string, ListText>();

  /**
   * Serialises the lists of `state` step by step until they are all done (true) or the clock
   * (`performance.now()`) has passed `deadline` (false). Every call does at least one step.
   */
  prepare(state: Readonly<Record<string, unknown>>, deadline: number): boolean {
    let stepped = false;
    for (const key of Object.keys(state)) {
      const value = state[key];
      if (!Array.isArray(value)) {
        continue;
      }
      const list = this.listText(key, value);
      while (list.text === null) {
        if (stepped && performance.now() >= deadline) {
          return false;
        }
        this.step(list);
        stepped = true;
      }
    }
    return true;
  }

  /** The record's text; whatever `prepare` has not done yet is done now. */
  text(state: Readonly<Record<string, unknown>>): string {
    const members: string[] = [];
    for (const key of Object.keys(state)) {
      const value = this.valueText(key, state[key]);
      // `JSON.stringify` leaves out members whose value has no JSON form (undefined, functions).
      if (value !== undefined) {
        members.push(`${JSON.stringify(key)}:${value}`);
      }
    }
    return `{${members.join(',')}}`;
  }

  private valueText(key: string, value: unknown): string | undefined {
    if (!Array.isArray(value)) {
      this.lists.delete(key);
      return JSON.stringify(value);
    }
    const list = this.listText(key, value);
    while (list.text === null) {
      this.step(list);
    }
    return list.text;
  }

  private listText(key: string, list: readonly unknown[]): ListText {
    const kept = this.lists.get(key);
    if (kept?.list === list) {
      return kept;
    }
    const fresh: ListText = { list, parts: [], next: 0, text: null };
    this.lists.set(key, fresh);
    return fresh;
  }

  private step(list: ListText): void {
    const end = Math.min(list.list.length, list.next + ENTRIES_PER_STEP);
    if (end > list.next) {
      // A slice's text is its entries' texts between brackets, holes and undefined as null.
      list.parts.push(JSON.stringify(list.list.slice(list.next, end)).slice(1, -1));
    }
    list.next = end;
    if (end === list.list.length) {
      list.text = `[${list.parts.join(',')}]`;
      list.parts = [];
    }
  }
}
