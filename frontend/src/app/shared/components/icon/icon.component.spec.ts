import { Component, signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';

import { IconComponent } from './icon.component';
import {
  looksLikeSvg,
  normalizeIconName,
  pendingSvgRequests,
  svgCache,
  toCssSize,
} from './icon-loader';

@Component({
  imports: [IconComponent],
  template: `@for (i of slots(); track i) {
    <app-icon [name]="name()" [size]="size()" [width]="width()" [type]="type()" />
  }`,
})
class HostComponent {
  readonly slots = signal([0]);
  readonly name = signal<string>('user');
  readonly size = signal<number | string | null>(null);
  readonly width = signal<number | string | null>(null);
  readonly type = signal<'mono' | 'color'>('mono');
}

const SVG = '<svg xmlns="http://www.w3.org/2000/svg"><path fill="#fff" d="M0 0h1v1z"/></svg>';
const settle = () => new Promise<void>((resolve) => setTimeout(resolve));

describe('IconComponent', () => {
  let requests: string[];
  let release: (() => void)[];
  let ok: boolean;

  beforeEach(() => {
    svgCache.clear();
    pendingSvgRequests.clear();
    requests = [];
    release = [];
    ok = true;
    vi.stubGlobal(
      'fetch',
      vi.fn((url: string, init: RequestInit) => {
        expect(init.cache).toBe('reload');
        requests.push(url);
        return new Promise<Response>((resolve) =>
          release.push(() =>
            resolve(ok ? new Response(SVG, { status: 200 }) : new Response('', { status: 404 })),
          ),
        );
      }),
    );
  });

  afterEach(() => vi.unstubAllGlobals());

  function render() {
    const fixture = TestBed.createComponent(HostComponent);
    fixture.detectChanges();
    const icons = () =>
      Array.from(fixture.nativeElement.querySelectorAll('app-icon')) as HTMLElement[];
    return { fixture, state: fixture.componentInstance, icons };
  }

  it.each([
    ['  /assets/user.svg ', 'user'],
    ['assets/Play.PNG', 'Play'],
    ['a b<c>.svg', 'abc'],
    ['flags/GB-WLS', 'flags/GB-WLS'],
    ['...', ''],
  ])('normalises %j to %j', (raw, name) => {
    expect(normalizeIconName(raw)).toBe(name);
  });

  it.each([
    [24, '24px'],
    ['24', '24px'],
    ['1.5', '1.5px'],
    ['1.5em', '1.5em'],
    ['100%', '100%'],
    ['', null],
    [null, null],
  ])('converts size %j to %j', (value, css) => {
    expect(toCssSize(value)).toBe(css);
  });

  it('takes only SVG markup: the page frame that answers a missing file counts as a failure', async () => {
    const { icons } = render();
    ok = true;
    requests.length = 0;
    vi.mocked(fetch).mockResolvedValueOnce(
      new Response('<!doctype html><html><app-root></app-root></html>'),
    );
    const fixture = TestBed.createComponent(HostComponent);
    fixture.componentInstance.name.set('missing');
    fixture.detectChanges();
    await settle();
    const el = fixture.nativeElement.querySelector('app-icon') as HTMLElement;
    expect(el.querySelector('svg, app-root')).toBeNull();
    expect(el.querySelector('img')!.getAttribute('src')).toBe('/assets/missing.png');
    expect(svgCache.has('missing')).toBe(false);
    expect(icons()).toHaveLength(1);
  });

  it.each([
    ['<svg xmlns="http://www.w3.org/2000/svg"/>', true],
    ['<?xml version="1.0"?>\n<!-- mark -->\n<svg viewBox="0 0 1 1"></svg>', true],
    ['<!doctype html><html></html>', false],
    ['<svgfoo>', false],
  ])('looksLikeSvg(%j) is %s', (text, expected) => {
    expect(looksLikeSvg(text)).toBe(expected);
  });

  it('ten icons of one name share one fetch; a failure shows the PNG and is not cached', async () => {
    ok = false;
    const { fixture, state, icons } = render();
    state.slots.set([...Array(10).keys()]);
    fixture.detectChanges();
    expect(requests).toEqual(['/assets/user.svg']);
    release.forEach((r) => r());
    await settle();
    const images = icons().map((i) => i.querySelector('img.app-icon-img')?.getAttribute('src'));
    expect(images).toEqual(Array(10).fill('/assets/user.png'));
    expect(icons()[0].querySelector('img')!.getAttribute('alt')).toBe('');

    ok = true;
    state.slots.set([...Array(11).keys()]);
    fixture.detectChanges();
    expect(requests).toEqual(['/assets/user.svg', '/assets/user.svg']);
  });

  it('a fetched SVG is inlined and served from the cache afterwards', async () => {
    const { fixture, state, icons } = render();
    release[0]();
    await settle();
    expect(icons()[0].querySelector('span.app-icon-svg svg')).not.toBeNull();
    state.slots.set([0, 1]);
    fixture.detectChanges();
    expect(requests).toHaveLength(1);
    expect(icons()[1].querySelector('span.app-icon-svg svg')).not.toBeNull();
  });

  it('Play and play are two icons; the same normalised name twice loads once', () => {
    const { fixture, state } = render();
    state.name.set(' /assets/user.svg');
    fixture.detectChanges();
    state.name.set('Play');
    fixture.detectChanges();
    state.name.set('play');
    fixture.detectChanges();
    expect(requests).toEqual(['/assets/user.svg', '/assets/Play.svg', '/assets/play.svg']);
  });

  it('a name changed while its fetch is in flight shows only the second icon', async () => {
    const { fixture, state, icons } = render();
    state.name.set('mail');
    fixture.detectChanges();
    ok = false;
    release[1](); // "mail" fails: PNG fall-back
    await settle();
    ok = true;
    release[0](); // the late "user" answer is dropped
    await settle();
    expect(icons()[0].querySelector('img')!.getAttribute('src')).toBe('/assets/mail.png');
    expect(icons()[0].querySelector('svg')).toBeNull();
  });

  it('an empty name shows nothing and sends nothing', () => {
    const { fixture, state, icons } = render();
    requests.length = 0;
    state.name.set('  .svg ');
    fixture.detectChanges();
    expect(requests).toEqual([]);
    expect(icons()[0].children.length).toBe(0);
  });

  it('sizes the host and marks mono or colour', () => {
    const { fixture, state, icons } = render();
    const host = icons()[0];
    expect(host.getAttribute('aria-hidden')).toBe('true');
    expect(host.classList.contains('app-icon-sized')).toBe(false);
    state.size.set('24');
    fixture.detectChanges();
    expect([host.style.width, host.style.height]).toEqual(['24px', '24px']);
    state.width.set('1.5em');
    state.type.set('color');
    fixture.detectChanges();
    expect([host.style.width, host.style.height]).toEqual(['1.5em', '24px']);
    expect(host.classList.contains('app-icon-color')).toBe(true);
    state.size.set('');
    state.width.set(null);
    fixture.detectChanges();
    expect(host.style.width).toBe('');
    expect(host.classList.contains('app-icon-sized')).toBe(true);
  });
});
