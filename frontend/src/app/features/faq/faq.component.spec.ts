import { TestBed } from '@angular/core/testing';

import { buildLinks } from '../../core/config/environment';
import { FakeShellBridge } from '../../shell/testing/fake-bridge';
import { FaqComponent } from './faq.component';

describe('FaqComponent', () => {
  let fake: FakeShellBridge;

  beforeEach(() => {
    fake = new FakeShellBridge().install();
    fake.on('plugin:opener|open_url', () => null);
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('<svg></svg>')),
    );
  });

  afterEach(() => {
    fake.uninstall();
    vi.unstubAllGlobals();
  });

  function render() {
    const fixture = TestBed.createComponent(FaqComponent);
    fixture.detectChanges();
    const el = fixture.nativeElement as HTMLElement;
    const items = () => Array.from(el.querySelectorAll<HTMLElement>('[role="button"].faq-item'));
    const openStates = () => items().map((i) => i.getAttribute('aria-expanded'));
    const press = (i: number, key: string) => {
      const event = new KeyboardEvent('keydown', { key, cancelable: true, bubbles: true });
      items()[i].dispatchEvent(event);
      fixture.detectChanges();
      return event;
    };
    const click = (i: number) => {
      items()[i].click();
      fixture.detectChanges();
    };
    return { fixture, el, items, openStates, press, click };
  }

  it('opens with the first question and lists the three in order', () => {
    const { el, openStates } = render();
    expect(el.querySelector('h1')?.textContent).toBe('Frequently Asked Questions');
    expect(Array.from(el.querySelectorAll('.faq-question')).map((q) => q.textContent)).toEqual([
      'How do I use it?',
      'What is Risk score?',
      'Why do I get an error after checking the proxy?',
    ]);
    expect(openStates()).toEqual(['true', 'false', 'false']);
    expect(el.querySelector('#faq-accordion-collapse-container')?.children.length).toBe(3);
  });

  it('keeps at most one open and lets all close', () => {
    const { click, openStates, items } = render();
    click(2);
    expect(openStates()).toEqual(['false', 'false', 'true']);
    expect(items()[2].classList.contains('active')).toBe(true);
    click(2);
    expect(openStates()).toEqual(['false', 'false', 'false']);
  });

  it('Space opens without scrolling, Enter closes again', () => {
    const { press, openStates } = render();
    const space = press(1, ' ');
    expect(space.defaultPrevented).toBe(true);
    expect(openStates()).toEqual(['false', 'true', 'false']);
    const enter = press(1, 'Enter');
    expect(enter.defaultPrevented).toBe(false);
    expect(openStates()).toEqual(['false', 'false', 'false']);
  });

  it('gives the second item its ids and links them', () => {
    const { items, el } = render();
    const item = items()[1];
    expect(item.id).toBe('faq-accordion-1');
    expect(item.tabIndex).toBe(0);
    expect(item.getAttribute('aria-controls')).toBe('faq-accordion-collapse-details-1');
    const details = el.querySelector('#faq-accordion-collapse-details-1')!;
    expect(details.getAttribute('aria-labelledby')).toBe('faq-accordion-collapse-1');
    expect(details.classList.contains('open')).toBe(false);
    expect(el.querySelector('#faq-accordion-collapse-icon-1 app-icon')).not.toBeNull();
    expect(el.querySelector('#faq-accordion-collapse-details-0')!.classList.contains('open')).toBe(
      true,
    );
  });

  it('"Ask a question to admin" opens the support chat outside the window', async () => {
    const { el } = render();
    const button = el.querySelector('app-button button') as HTMLButtonElement;
    expect(button.textContent?.trim()).toBe('Ask a question to admin');
    button.click();
    await new Promise((r) => setTimeout(r));
    expect(fake.calls).toContainEqual({
      cmd: 'plugin:opener|open_url',
      args: { url: buildLinks.supportChatUrl },
    });
  });
});
