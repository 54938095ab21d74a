// The shared stylesheet and icon sprite in Chromium: the layouts of both
// pages at their widths, the state classes the scripts set, both colour
// schemes, accessibility by axe, and screenshots to look at (written to
// $SCREENSHOTS).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { axe, startPageServer, launchBrowser, watch } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const shots = process.env.SCREENSHOTS || join(tmpdir(), 'ulvane-screenshots');
mkdirSync(shots, { recursive: true });

let server;
let browser;

before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function open(path, { width = 1280, height = 800, scheme = 'light', lang = 'en', motion } = {}) {
  const page = await browser.context.newPage();
  const problems = await watch(page);
  await page.setExtraHTTPHeaders({ 'Accept-Language': lang });
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ colorScheme: scheme, reducedMotion: motion ?? 'reduce' });
  await page.goto(server.origin + path);
  await page.waitForFunction(() => typeof UV === 'object');
  // Bars take their width from --p, set through the style object as the
  // admin script does.
  await page.evaluate(() => {
    for (const [id, p] of [['bar-a', '12.4%'], ['bar-b', '4.1%'], ['bar-c', '84.0%'], ['bar-d', '100.0%']]) {
      document.getElementById(id)?.style.setProperty('--p', p);
    }
  });
  return { page, problems };
}

async function done({ page, problems }) {
  await page.close();
  assert.deepEqual(problems, []);
}

// Bounding boxes of elements by selector; null for elements not rendered.
function boxes(page, selectors) {
  return page.evaluate((list) => {
    const out = {};
    for (const s of list) {
      const e = document.querySelector(s);
      const r = e?.getBoundingClientRect();
      out[s] = e && e.getClientRects().length
        ? { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height), bottom: Math.round(r.bottom) }
        : null;
    }
    return out;
  }, selectors);
}

const setClass = (page, selector, cls, on = true) =>
  page.evaluate(([s, c, o]) => document.querySelector(s).classList.toggle(c, o), [selector, cls, on]);

test('the sprite holds the 18 icons, stroked in the text colour', () => {
  const svg = readFileSync(join(here, '..', '..', 'src', 'web', 'static', 'icons.svg'), 'utf8');
  const symbols = [...svg.matchAll(/<symbol ([^>]*)>(.*?)<\/symbol>/gs)];
  const names = symbols.map((m) => /id="i-([\w-]+)"/.exec(m[1])?.[1]);
  assert.deepEqual(names.sort(), [
    'backup', 'chev-down', 'chev-left', 'chev-right', 'close', 'compose', 'copy', 'done', 'folder',
    'inbox', 'key', 'keyboard', 'mailbox', 'more', 'note', 'people', 'search', 'server',
  ]);
  for (const [, attrs, body] of symbols) {
    for (const want of ['viewBox="0 0 24 24"', 'fill="none"', 'stroke="currentColor"', 'stroke-width="1.8"',
      'stroke-linecap="round"', 'stroke-linejoin="round"']) {
      assert.ok(attrs.includes(want), `${attrs} lacks ${want}`);
    }
    assert.doesNotMatch(body, /fill=|stroke=|style=|<text|<image/, attrs);
    assert.ok(body.length > 0);
  }
});

test('mail page: three columns, two at 980 px, one with a tab bar at 700 px', async () => {
  const p = await open('/', { width: 1280 });
  const { page } = p;
  const parts = ['.sidebar', '.mlist', '.reader', '.tabbar', '.back', '#help-open'];
  let b = await boxes(page, parts);
  assert.ok(b['.sidebar'].x === 0 && b['.mlist'].x === b['.sidebar'].w && b['.reader'].x === b['.mlist'].x + b['.mlist'].w);
  assert.equal(b['.reader'].x + b['.reader'].w, 1280);
  assert.equal(b['.tabbar'], null);
  assert.equal(b['.back'], null);
  assert.ok(b['#help-open']); // a pointer that hovers: the keyboard button shows

  // solo: the empty list takes the reader's place.
  await setClass(page, '.mail-shell', 'solo');
  b = await boxes(page, parts);
  assert.equal(b['.reader'], null);
  assert.equal(b['.mlist'].x + b['.mlist'].w, 1280);
  await setClass(page, '.mail-shell', 'solo', false);

  await page.setViewportSize({ width: 980, height: 800 });
  b = await boxes(page, parts);
  assert.ok(b['.sidebar'] && b['.mlist'] && !b['.reader'] && !b['.back']);
  assert.equal(b['.mlist'].x + b['.mlist'].w, 980);
  await setClass(page, '.mail-shell', 'reading');
  b = await boxes(page, parts);
  assert.ok(b['.sidebar'] && !b['.mlist'] && b['.reader'] && b['.back']);
  assert.equal(b['.reader'].x + b['.reader'].w, 980);

  await page.setViewportSize({ width: 700, height: 800 });
  b = await boxes(page, parts);
  assert.ok(!b['.sidebar'] && !b['.mlist'] && b['.reader'] && b['.back']);
  assert.deepEqual([b['.reader'].x, b['.reader'].w], [0, 700]);
  assert.deepEqual([b['.tabbar'].x, b['.tabbar'].w, b['.tabbar'].bottom], [0, 700, 800]);
  await setClass(page, '.mail-shell', 'reading', false);
  b = await boxes(page, parts);
  assert.ok(b['.mlist'] && !b['.reader']);
  assert.equal(b['.mlist'].w, 700);

  // A dialog rises from the bottom; the send hint is hidden.
  await page.evaluate(() => UV.$('demo-sheet').showModal());
  b = await boxes(page, ['#demo-sheet', '.send-hint']);
  assert.deepEqual([b['#demo-sheet'].x, b['#demo-sheet'].w, b['#demo-sheet'].bottom], [0, 700, 800]);
  assert.equal(b['.send-hint'], null);
  await page.setViewportSize({ width: 701, height: 800 });
  b = await boxes(page, ['#demo-sheet', '.send-hint']);
  assert.ok(b['#demo-sheet'].x > 0 && b['.send-hint']);
  await done(p);
});

test('mail page: nobox shows only the page column', async () => {
  for (const width of [1280, 900, 390]) {
    const p = await open('/', { width });
    await p.page.evaluate(() => {
      UV.$('mlist').hidden = true;
      UV.$('reader').hidden = true;
      UV.$('page').hidden = false;
      UV.$('app').classList.add('nobox');
    });
    const b = await boxes(p.page, ['.sidebar', '.tabbar', '.page']);
    assert.deepEqual([b['.sidebar'], b['.tabbar'], b['.page'].x, b['.page'].w], [null, null, 0, width]);
    if (width !== 900) await p.page.screenshot({ path: join(shots, `mail-setup-${width}.png`) });
    await done(p);
  }
});

test('state classes: hidden, folded, is-empty, meters, key box, screen-reader text', async () => {
  const p = await open('/');
  const { page } = p;
  const got = await page.evaluate(() => {
    const css = (e, prop) => getComputedStyle(e).getPropertyValue(prop);
    const row = document.querySelector('.row');
    row.hidden = true; // .row is display:flex; [hidden] still wins
    const rowGone = row.getClientRects().length === 0;
    row.hidden = false;
    const box = UV.$('projects-box');
    const fold = UV.$('projects-fold');
    box.classList.add('folded');
    const folded = [UV.$('projects').getClientRects().length, css(fold.querySelector('.ic'), 'transform')];
    fold.setAttribute('data-current', '');
    const current = [css(fold, 'color'), css(document.querySelector('.nav-item[aria-current]'), 'color')];
    UV.$('mlist').classList.add('is-empty');
    const selbar = document.querySelector('.selbar').getClientRects().length;
    const key = UV.$('demo-key');
    key.classList.add('open');
    const sr = document.querySelector('.sr-only').getBoundingClientRect();
    const open = document.querySelector('.row.open');
    return {
      rowGone, folded, current, selbar,
      key: [css(key, 'max-height'), css(key, 'overflow-y')],
      sr: [sr.width, sr.height],
      open: [css(open, 'background-color'), css(open.querySelector('.from'), 'color')],
      accent: css(document.documentElement, '--accent').trim(),
      cur: css(document.querySelector('.row.cur'), 'position'),
      unread: css(document.querySelector('.row.unread .subject'), 'font-weight'),
      read: [css(document.querySelector('.row:not(.unread):not(.open) .subject'), 'color'), css(document.body, 'color')],
    };
  });
  assert.equal(got.rowGone, true);
  assert.equal(got.folded[0], 0);
  assert.notEqual(got.folded[1], 'none');
  assert.equal(got.current[0], got.current[1]); // the fold button in the accent colour
  assert.equal(got.selbar, 0);
  assert.deepEqual(got.key, ['144px', 'auto']);
  assert.deepEqual(got.sr, [1, 1]);
  assert.equal(got.open[1], 'rgb(255, 255, 255)');
  assert.equal(got.accent, '#3451b2');
  assert.equal(got.open[0], 'rgb(52, 81, 178)');
  assert.ok(Number(got.unread) >= 600);
  assert.notEqual(got.read[0], got.read[1]); // read letters have a muted subject
  await done(p);
});

test('meters: the bar follows --p, amber from 80 %, red at 100 %', async () => {
  const p = await open('/admin');
  const got = await p.page.evaluate(() =>
    ['bar-a', 'bar-c', 'bar-d'].map((id) => {
      const bar = UV.$(id);
      return [bar.getBoundingClientRect().width / bar.parentElement.getBoundingClientRect().width, getComputedStyle(bar).backgroundColor];
    }),
  );
  assert.ok(Math.abs(got[0][0] - 0.124) < 0.01 && Math.abs(got[1][0] - 0.84) < 0.01 && got[2][0] === 1);
  assert.equal(new Set(got.map((g) => g[1])).size, 3); // accent, amber, red
  await done(p);
});

test('admin page: sidebar beside the content, a bar on top at 720 px', async () => {
  const p = await open('/admin', { width: 1280 });
  let b = await boxes(p.page, ['.sidebar', '.content']);
  assert.equal(b['.sidebar'].x, 0);
  assert.equal(b['.content'].x, b['.sidebar'].w);
  await p.page.setViewportSize({ width: 720, height: 800 });
  b = await boxes(p.page, ['.sidebar', '.content']);
  assert.deepEqual([b['.sidebar'].x, b['.sidebar'].y, b['.sidebar'].w], [0, 0, 720]);
  assert.ok(b['.content'].y >= b['.sidebar'].h);
  await done(p);
});

test('keyboard hints hide where the pointer cannot hover', async () => {
  const p = await open('/');
  // Touch emulation makes the main pointer one that cannot hover.
  const cdp = await browser.context.newCDPSession(p.page);
  await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
  const hidden = await p.page.evaluate(() => [
    matchMedia('(hover: none)').matches,
    UV.$('help-open').getClientRects().length,
    document.querySelector('li.kbd-only').getClientRects().length,
  ]);
  assert.deepEqual(hidden, [true, 0, 0]);
  await done(p);
});

test('colour schemes follow the system setting', async () => {
  const luminance = (page) =>
    page.evaluate(() => {
      const [r, g, b] = getComputedStyle(document.body).backgroundColor.match(/\d+/g).map(Number);
      return (r + g + b) / 3;
    });
  const light = await open('/', { scheme: 'light' });
  assert.ok((await luminance(light.page)) > 200);
  await done(light);
  const dark = await open('/', { scheme: 'dark' });
  assert.ok((await luminance(dark.page)) < 40);
  await done(dark);
});

// Every page, language, scheme and width: clean load, axe, and a
// screenshot with a dialog and a toast.
test('screens in both languages and schemes pass axe', async () => {
  for (const [name, path] of [['mail', '/'], ['admin', '/admin']]) {
    for (const lang of ['en', 'ru']) {
      for (const scheme of ['light', 'dark']) {
        for (const [width, height] of [[1280, 800], [390, 844]]) {
          const p = await open(path, { width, height, scheme, lang });
          await axe(p.page, `${name} ${lang} ${scheme} ${width}`);
          // Nothing of the bars runs past the right edge, in either language.
          const overflow = await p.page.evaluate((w) =>
            [...document.querySelectorAll('.toolbar *, .selbar *, .topbar *')]
              .filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > w + 0.5)
              .map((e) => e.id || e.className || e.tagName), width);
          assert.deepEqual(overflow, [], `${name} ${lang} ${width}`);
          const base = `${name}-${lang}-${scheme}-${width}`;
          await p.page.screenshot({ path: join(shots, `${base}.png`) });
          if (name === 'mail') {
            await p.page.evaluate(() => {
              UV.$('demo-sheet').showModal();
              UV.toast(UV.t('sent'), { action: UV.t('undo'), keep: true });
            });
            await axe(p.page, `${name} ${lang} ${scheme} ${width} dialog`);
            await p.page.screenshot({ path: join(shots, `${base}-dialog.png`) });
            await p.page.evaluate(() => {
              UV.$('demo-sheet').close();
              UV.toast(UV.t('ue_internal'), { err: true, keep: true });
            });
            await p.page.screenshot({ path: join(shots, `${base}-toast.png`) });
          }
          await done(p);
        }
      }
    }
  }
});
