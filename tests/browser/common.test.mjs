// The shared page helpers UV (static/common.js) in Chromium, on a test page
// rendered by the page set and served by our HTTP toolkit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer, launchBrowser, watch } from './support.mjs';

let server;
let browser;

before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Opens the test page with a fake clock, in the shared browser or another
// browser's context; `init` runs before any page script.
async function open({ lang, init, origin, context = browser.context } = {}) {
  const page = await context.newPage();
  const problems = await watch(page);
  if (lang) await page.setExtraHTTPHeaders({ 'Accept-Language': lang });
  if (init) await page.addInitScript(init);
  // Time stands still from the page's start on; tests move it with runFor.
  const start = Date.parse('2026-12-16T09:00:00Z');
  await page.clock.install({ time: start });
  await page.goto((origin ?? server.origin) + '/');
  await page.waitForFunction(() => typeof UV === 'object');
  await page.clock.pauseAt(start + 60000);
  return { page, problems };
}

async function done({ page, problems }) {
  await page.close();
  assert.deepEqual(problems, []);
}

test('the page loads cleanly and UV has exactly its members', async () => {
  const p = await open();
  const shape = await p.page.evaluate(() => ({
    keys: Object.keys(UV).sort(),
    frozen: Object.isFrozen(UV),
    end: typeof UV.toast.end,
    lang: UV.lang,
    host: [...document.querySelectorAll('.toast-host')].map((h) => [h.getAttribute('role'), h.parentElement?.tagName]),
  }));
  assert.deepEqual(shape.keys, ['$', 'api', 'bytes', 'clockGap', 'copy', 'date', 'el', 'icon', 'lang', 'pageKeyHeader', 'rich', 'store', 't', 'toast']);
  assert.equal(shape.frozen, true);
  assert.equal(shape.end, 'function');
  assert.equal(shape.lang, 'en');
  assert.deepEqual(shape.host, [['status', 'BODY']]);
  await done(p);
});

test('the content policy refuses inline script and style, and the watch sees it', async () => {
  const p = await open();
  const ran = await p.page.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.inlineRan = true;';
    document.body.appendChild(script);
    document.body.appendChild(UV.el('p', { id: 'styled', style: 'color: rgb(255, 0, 0)' }, 'x'));
    return [window.inlineRan === true, getComputedStyle(UV.$('styled')).color];
  });
  assert.equal(ran[0], false);
  assert.notEqual(ran[1], 'rgb(255, 0, 0)');
  // The violation reports arrive as events of their own.
  for (let i = 0; i < 100 && p.problems.length < 2; i++) await new Promise((r) => setTimeout(r, 20));
  await p.page.close();
  assert.ok(p.problems.some((m) => m.includes('CSP violation: script-src')), p.problems.join('\n'));
  assert.ok(p.problems.some((m) => m.includes('CSP violation: style-src')), p.problems.join('\n'));
});

test('t: texts, missing keys and placeholders', async () => {
  const p = await open();
  const got = await p.page.evaluate(() => [
    UV.t('close'),
    UV.t('no_such_key'),
    UV.t('no_such_key', { n: 1 }),
    UV.t('sel_count'),
    UV.t('sel_count', {}),
    UV.t('sel_count', { n: 3 }),
    UV.t('sel_count', { n: 0 }),
    UV.t('sel_count', { n: '{n}{q}' }), // a value is not read again
    UV.t('sel_count', { toString: 'x' }),
    UV.t('attention_item', { address: 'a@b', pct: 80 }),
    UV.t('attention_item', { address: 'a@b' }),
    UV.t('ue_key_changed', { address: '<b>x</b>' }),
  ]);
  assert.deepEqual(got, [
    'Close',
    'no_such_key',
    'no_such_key',
    'Selected: {n}',
    'Selected: {n}',
    'Selected: 3',
    'Selected: 0',
    'Selected: {n}{q}',
    'Selected: {n}',
    'a@b (80%)',
    'a@b ({pct}%)',
    'The key of <b>x</b> has changed. Check it with the owner in person.',
  ]);
  await done(p);
});

test('a Russian page takes its language and texts from the server', async () => {
  const p = await open({ lang: 'de, ru;q=0.1, en;q=0.9' });
  const got = await p.page.evaluate(() => [UV.lang, UV.t('close'), UV.t('sel_count', { n: 2 }), UV.bytes(1536)]);
  assert.deepEqual(got, ['ru', 'Закрыть', 'Выбрано: 2', '1.5 КБ']);
  await done(p);
});

test('bytes: units from the table', async () => {
  const p = await open();
  const cases = [
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [102400, '100 KB'],
    [153600, '150 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [1073741824 * 5.25, '5.3 GB'],
    [1099511627776, '1.0 TB'],
    [1099511627776 * 2048, '2048 TB'],
  ];
  const got = await p.page.evaluate((ns) => ns.map((n) => UV.bytes(n)), cases.map((c) => c[0]));
  assert.deepEqual(got, cases.map((c) => c[1]));
  await done(p);
});

test('date: medium date in the page language, no time', async () => {
  const en = await open();
  // 2025-12-06 05:46:40 UTC; the browser's time zone is UTC.
  assert.equal(await en.page.evaluate(() => UV.date(1765000000)), 'Dec 6, 2025');
  await done(en);
  const ru = await open({ lang: 'ru' });
  const text = await ru.page.evaluate(() => UV.date(1765000000));
  assert.match(text, /^6 дек\.? 2025/);
  await done(ru);
});

test('el: attribute rules and children', async () => {
  const p = await open();
  const got = await p.page.evaluate(() => {
    const inner = document.createElement('i');
    const e = UV.el(
      'div',
      { a: null, b: undefined, c: false, d: true, e: 0, f: '', g: 'x" onclick="y', 'data-n': 5, 'aria-label': '<b>' },
      'one',
      ['two', [3, null, [inner]], undefined],
      null,
      '<b>four</b>',
    );
    return {
      attrs: e.getAttributeNames().sort(),
      d: e.getAttribute('d'),
      e: e.getAttribute('e'),
      f: e.getAttribute('f'),
      g: e.getAttribute('g'),
      n: e.dataset.n,
      label: e.getAttribute('aria-label'),
      kids: [...e.childNodes].map((k) => (k.nodeType === 3 ? `text:${k.textContent}` : `el:${k.nodeName}`)),
      elements: e.querySelectorAll('b').length,
      noAttrs: UV.el('p').attributes.length,
      nullAttrs: UV.el('p', null, 'x').outerHTML,
    };
  });
  assert.deepEqual(got.attrs, ['aria-label', 'd', 'data-n', 'e', 'f', 'g']);
  assert.equal(got.d, '');
  assert.equal(got.e, '0');
  assert.equal(got.f, '');
  assert.equal(got.g, 'x" onclick="y');
  assert.equal(got.n, '5');
  assert.equal(got.label, '<b>');
  assert.deepEqual(got.kids, ['text:one', 'text:two', 'text:3', 'el:I', 'text:<b>four</b>']);
  assert.equal(got.elements, 0);
  assert.equal(got.noAttrs, 0);
  assert.equal(got.nullAttrs, '<p>x</p>');
  await done(p);
});

test('$: the element with that id', async () => {
  const p = await open();
  assert.deepEqual(await p.page.evaluate(() => [UV.$('app')?.id, UV.$('nope')]), ['app', null]);
  await done(p);
});

// Runs UV.api in the page and reports how it ended.
function call(page, ...args) {
  return page.evaluate(async (a) => {
    try {
      const r = await UV.api(...a);
      return { ok: true, status: r.status, json: await r.json() };
    } catch (e) {
      return { ok: false, error: e, isError: e instanceof Error };
    }
  }, args);
}

test('api: what is sent', async () => {
  const p = await open();
  await browser.context.addCookies([{ name: 'sid', value: 'abc', url: server.origin }]);
  let r = await call(p.page, 'GET', '/api/echo');
  assert.equal(r.ok, true);
  assert.equal(r.json.method, 'GET');
  assert.equal(r.json.content_type, '');
  assert.equal(r.json.has_body, false);
  assert.equal(r.json.cookie, 'sid=abc');
  assert.equal(r.json.cache_control, 'no-cache'); // never from the cache
  r = await call(p.page, 'POST', '/api/echo');
  assert.deepEqual([r.json.method, r.json.content_type, r.json.body], ['POST', 'application/json', '{}']);
  r = await call(p.page, 'PUT', '/api/echo', { ids: [1, 2], text: 'é<' });
  assert.deepEqual([r.json.method, r.json.content_type, r.json.body], ['PUT', 'application/json', '{"ids":[1,2],"text":"é<"}']);
  r = await call(p.page, 'DELETE', '/api/echo', null);
  assert.equal(r.json.body, 'null');
  // With headers: sent as given, and no body.
  r = await call(p.page, 'POST', '/api/echo', { a: 1 }, { 'X-Test': 'yes' });
  assert.deepEqual([r.json.x_test, r.json.content_type, r.json.has_body], ['yes', '', false]);
  r = await call(p.page, 'GET', '/api/created');
  assert.deepEqual([r.ok, r.status, r.json], [true, 201, { id: 7 }]);
  await browser.context.clearCookies();

  // A page key from an answer is kept and sent with every /api/ call, and
  // with nothing else.
  const seen = [];
  await p.page.route('**/api/key', (route) => route.fulfill({ status: 200, headers: { 'Ulvane-Page-Key': 'k-1' }, json: {} }));
  await p.page.route(/\/(api|admin)\/seen$/, (route) => {
    seen.push([new URL(route.request().url()).pathname, route.request().headers()['ulvane-page-key'] ?? null]);
    return route.fulfill({ status: 200, json: {} });
  });
  await call(p.page, 'GET', '/api/seen');
  await call(p.page, 'GET', '/api/key');
  await call(p.page, 'POST', '/api/seen', { a: 1 });
  await call(p.page, 'POST', '/admin/seen', { a: 1 });
  assert.deepEqual(seen, [['/api/seen', null], ['/api/seen', 'k-1'], ['/admin/seen', null]]);
  assert.deepEqual(await p.page.evaluate(() => [UV.store.get('ulvane.page-key'), UV.pageKeyHeader()]), ['k-1', { 'Ulvane-Page-Key': 'k-1' }]);
  await p.page.evaluate(() => localStorage.removeItem('ulvane.page-key'));
  await done(p);
});

test('api: failures carry status, code, data and the date of the answer', async () => {
  const p = await open();
  // Dated by the page server's clock, which is the real one (the page's is not).
  const cases = [
    ['/api/conflict', { status: 409, code: 'key_changed', data: { error: 'key_changed', address: 'bob@example.org' } }],
    ['/api/gateway', { status: 502, code: 'internal', data: {} }],
    ['/api/empty', { status: 500, code: 'internal', data: {} }],
    ['/api/no-code', { status: 403, code: 'internal', data: { message: 'no error member' } }],
    ['/api/list', { status: 400, code: 'internal', data: {} }],
    ['/api/nothing-here', { status: 404, code: 'internal', data: {} }],
  ];
  for (const [path, want] of cases) {
    const before = Math.floor(Date.now() / 1000);
    const r = await call(p.page, 'GET', path);
    const after = Math.floor(Date.now() / 1000);
    const date = r.error?.date;
    // An HTTP date is whole seconds, and the server's clock (time(), a
    // coarse one) may lag this one by milliseconds: across a second's
    // boundary that is a whole second.
    assert.ok(Number.isInteger(date) && date >= before - 1 && date <= after, `${path}: date ${date}`);
    assert.deepEqual(r, { ok: false, error: { ...want, date }, isError: false }, path);
  }
  // A date of another clock is taken as it is; an empty one is left out.
  const dated = await call(p.page, 'GET', '/api/dated');
  assert.deepEqual(dated.error, { status: 401, code: 'clock', data: { error: 'clock' }, date: 1772373358 });
  const undated = await call(p.page, 'GET', '/api/undated');
  assert.deepEqual(undated.error, { status: 401, code: 'clock', data: { error: 'clock' } });
  await done(p);
});

test('clockGap: the gap as a person says it, the time here in its own zone, the server time in UTC', async () => {
  // 2026-03-01 13:55:58 UTC.
  const server = 1772373358;
  // "_" stands for the no-break space that holds a number to its unit and a
  // time to its date and zone; a date's hyphens do not break either.
  const nb = (text) => text.replaceAll('_', '\u00a0').replaceAll('-', '\u2011').replace('UTC\u2011', 'UTC-');
  const cases = [
    // [zone, here, gap en, gap ru, here shown, server shown, server time]
    ['UTC', server + 432, '7_min 12_s', '7_мин 12_с', '14:03:10_UTC', '13:55:58_UTC'],
    ['UTC', server + 180, '3_min', '3_мин', '13:58:58_UTC', '13:55:58_UTC'],
    // From a day on, whole hours; the days differ, so each time has its date.
    ['UTC', server - 273700, '3_d 4_h', '3_д 4_ч', '2026-02-26_09:54:18_UTC', '2026-03-01_13:55:58_UTC'],
    ['Europe/Moscow', server + 432, '7_min 12_s', '7_мин 12_с', '17:03:10_UTC+3', '13:55:58_UTC'],
    // Past midnight here but not yet in UTC.
    ['Europe/Moscow', 1772402600, '3_min 20_s', '3_мин 20_с', '2026-03-02_01:03:20_UTC+3', '2026-03-01_22:00:00_UTC', 1772402400],
    ['Asia/Kolkata', server - 45, '45_s', '45_с', '19:25:13_UTC+5:30', '13:55:58_UTC'],
    // From an hour on, whole minutes.
    ['America/St_Johns', server + 7529, '2_h 5_min', '2_ч 5_мин', '12:31:27_UTC-3:30', '13:55:58_UTC'],
  ];
  for (const zone of new Set(cases.map((c) => c[0]))) {
    // The browser's zone is set when it starts; the shared one's is UTC.
    const zoned = zone === 'UTC' ? browser : await launchBrowser({ timezoneId: zone });
    try {
      for (const lang of ['en', 'ru']) {
        const p = await open({ lang, context: zoned.context });
        for (const [, here, en, ru, hereShown, serverShown, at = server] of cases.filter((c) => c[0] === zone)) {
          const got = await p.page.evaluate(([h, s]) => UV.clockGap(h, s), [here, at]);
          assert.deepEqual(got, { gap: nb(lang === 'en' ? en : ru), here: nb(hereShown), server: nb(serverShown) }, `${lang} ${zone} ${here}`);
        }
        await done(p);
      }
    } finally {
      if (zoned !== browser) await zoned.close();
    }
  }
});

test('api: the server gone is a network failure', async () => {
  const own = await startPageServer();
  const p = await open({ origin: own.origin });
  await own.stop();
  for (const method of ['GET', 'POST']) {
    const r = await call(p.page, method, '/api/echo');
    assert.deepEqual(r, { ok: false, error: { status: 0, code: 'network' }, isError: false });
  }
  await p.page.close();
});

test('copy: clipboard and the button for 1500 ms', async () => {
  const p = await open();
  await p.page.evaluate(() => {
    const b = UV.el('button', { id: 'cb', type: 'button' }, UV.icon('copy'), 'Copy');
    document.body.appendChild(b);
  });
  await p.page.evaluate(() => UV.copy('ulvane ui', UV.$('cb')));
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), 'ulvane ui');
  const label = () => p.page.evaluate(() => [UV.$('cb').textContent, UV.$('cb').querySelectorAll('svg').length]);
  assert.deepEqual(await label(), ['Copied', 0]);
  await p.page.clock.runFor(1000);
  // A second copy within the time keeps the button's own content for later.
  await p.page.evaluate(() => UV.copy('again', UV.$('cb')));
  await p.page.clock.runFor(1499);
  assert.deepEqual(await label(), ['Copied', 0]);
  await p.page.clock.runFor(1);
  assert.deepEqual(await label(), ['Copy', 1]);
  // Without a button only the clipboard changes.
  await p.page.evaluate(() => UV.copy('plain'));
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), 'plain');
  await done(p);
});

test('copy: a refusing clipboard shows nothing', async () => {
  const p = await open({
    init: () => {
      Object.defineProperty(navigator, 'clipboard', {
        value: { writeText: () => Promise.reject(new DOMException('denied', 'NotAllowedError')) },
      });
    },
  });
  const got = await p.page.evaluate(async () => {
    const b = UV.el('button', { type: 'button' }, 'Copy');
    document.body.appendChild(b);
    await UV.copy('x', b);
    return b.textContent;
  });
  assert.equal(got, 'Copy');
  await done(p);
});

test('icon: sprite symbol with the static version', async () => {
  const p = await open();
  const version = await p.page.evaluate(() => new URL(document.querySelector('script[src]').src).searchParams.get('v'));
  assert.match(version, /^[0-9a-f]{12}$/);
  const got = await p.page.evaluate(() => {
    const a = UV.icon('inbox');
    const b = UV.icon('close', 'big');
    document.body.append(a, b);
    const use = a.querySelector('use');
    return {
      ns: a.namespaceURI,
      cls: [a.getAttribute('class'), b.getAttribute('class')],
      hidden: a.getAttribute('aria-hidden'),
      href: use.getAttribute('href'),
      size: [a.getBoundingClientRect().width, a.getBoundingClientRect().height],
    };
  });
  assert.equal(got.ns, 'http://www.w3.org/2000/svg');
  assert.deepEqual(got.cls, ['ic', 'ic big']);
  assert.equal(got.hidden, 'true');
  assert.equal(got.href, `/static/icons.svg?v=${version}#i-inbox`);
  assert.ok(got.size[0] > 0 && got.size[1] > 0);
  await done(p);
});

test('store: JSON values in local storage', async () => {
  const p = await open();
  const got = await p.page.evaluate(() => {
    localStorage.clear();
    UV.store.set('ulvane.fold', true);
    UV.store.set('ulvane.read.a@b', [1, 2, 3]);
    localStorage.setItem('broken', '{not json');
    return [
      UV.store.get('ulvane.fold', false),
      UV.store.get('ulvane.read.a@b', []),
      UV.store.get('missing', 'default'),
      UV.store.get('missing'),
      UV.store.get('broken', 'default'),
      localStorage.getItem('ulvane.read.a@b'),
    ];
  });
  assert.deepEqual(got, [true, [1, 2, 3], 'default', undefined, 'default', '[1,2,3]']);
  await done(p);
});

test('store: without local storage the page goes on', async () => {
  const p = await open({
    init: () => {
      Object.defineProperty(window, 'localStorage', {
        get() {
          throw new DOMException('storage is off', 'SecurityError');
        },
      });
    },
  });
  const got = await p.page.evaluate(() => {
    UV.store.set('k', 1);
    return UV.store.get('k', 'default');
  });
  assert.equal(got, 'default');
  await done(p);

  // Storage that refuses to write (full disk, private mode).
  const q = await open({
    init: () => {
      Storage.prototype.setItem = () => {
        throw new DOMException('full', 'QuotaExceededError');
      };
    },
  });
  assert.equal(await q.page.evaluate(() => (UV.store.set('k', 1), UV.store.get('k', 'none'))), 'none');
  await done(q);
});

// Shows a toast that records its endings in window.ends.
function showToast(page, message, options = {}) {
  return page.evaluate(
    ([m, o]) => {
      window.ends = window.ends ?? [];
      window.acted = window.acted ?? [];
      UV.toast(m, {
        ...o,
        onEnd: (why) => window.ends.push(`${m}:${why}`),
        onAction: o.action ? () => window.acted.push(m) : undefined,
      });
    },
    [message, options],
  );
}

const toasts = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.toast-host > .toast')].map((t) => ({
      text: t.querySelector('.toast-msg').textContent,
      cls: t.className,
      action: t.querySelector('.toast-act')?.textContent ?? null,
    })),
  );
const ends = (page) => page.evaluate(() => window.ends);

test('toast: lifetime, replacement, flush and reasons', async () => {
  const p = await open();
  const { page } = p;
  await showToast(page, 'one');
  assert.deepEqual(await toasts(page), [{ text: 'one', cls: 'toast', action: null }]);
  await page.clock.runFor(3999);
  assert.equal((await toasts(page)).length, 1);
  await page.clock.runFor(1);
  assert.deepEqual(await toasts(page), []);
  assert.deepEqual(await ends(page), ['one:timeout']);

  await showToast(page, 'two', { ms: 1000, err: true });
  assert.deepEqual(await toasts(page), [{ text: 'two', cls: 'toast err', action: null }]);
  await page.clock.runFor(1000);
  assert.deepEqual(await ends(page), ['one:timeout', 'two:timeout']);

  // A second toast while one with an action is shown ends the first.
  await showToast(page, 'three', { action: 'Undo', ms: 6000 });
  await showToast(page, 'four');
  assert.deepEqual(await toasts(page), [{ text: 'four', cls: 'toast', action: null }]);
  assert.deepEqual((await ends(page)).slice(2), ['three:replaced']);
  // The replaced toast's timer is gone with it.
  await page.clock.runFor(10000);
  assert.deepEqual((await ends(page)).slice(2), ['three:replaced', 'four:timeout']);

  await showToast(page, 'five', { keep: true });
  await page.clock.runFor(60000);
  assert.equal((await toasts(page)).length, 1);
  await page.evaluate(() => UV.toast.end());
  await showToast(page, 'six');
  await page.evaluate(() => UV.toast.end('hidden'));
  await page.evaluate(() => UV.toast.end()); // nothing shown: nothing happens
  assert.deepEqual((await ends(page)).slice(4), ['five:flush', 'six:hidden']);
  assert.deepEqual(await toasts(page), []);

  // The message is text.
  await page.evaluate(() => UV.toast('<b>bold</b>'));
  assert.equal(await page.evaluate(() => document.querySelector('.toast-msg').children.length), 0);
  await done(p);
});

test('toast: the action runs and ends the toast without onEnd', async () => {
  const p = await open();
  const { page } = p;
  await showToast(page, 'undo-me', { action: 'Undo', ms: 6000 });
  assert.deepEqual(await toasts(page), [{ text: 'undo-me', cls: 'toast', action: 'Undo' }]);
  await page.click('.toast-act');
  assert.deepEqual(await page.evaluate(() => window.acted), ['undo-me']);
  assert.deepEqual(await toasts(page), []);
  await page.clock.runFor(10000);
  assert.deepEqual(await ends(page), []);

  // An action that shows another toast: the new one stays, the old one
  // still gets no onEnd.
  await page.evaluate(() => {
    UV.toast('first', {
      action: 'Go',
      onAction: () => UV.toast('second', { keep: true }),
      onEnd: (why) => window.ends.push(`first:${why}`),
    });
  });
  await page.click('.toast-act');
  assert.deepEqual(await toasts(page), [{ text: 'second', cls: 'toast', action: null }]);
  assert.deepEqual(await ends(page), []);
  await done(p);
});

test('toast: pointer over it or focus inside stops the timer', async () => {
  const p = await open();
  const { page } = p;
  await page.mouse.move(5, 5);
  await showToast(page, 'hover', { action: 'Undo', ms: 4000 });
  await page.clock.runFor(3000);
  await page.hover('.toast');
  await page.clock.runFor(20000);
  assert.equal((await toasts(page)).length, 1);
  await page.mouse.move(5, 5);
  await page.clock.runFor(3999); // the full lifetime starts again
  assert.equal((await toasts(page)).length, 1);
  await page.clock.runFor(1);
  assert.deepEqual(await ends(page), ['hover:timeout']);

  await showToast(page, 'focus', { action: 'Undo', ms: 4000 });
  await page.clock.runFor(2000);
  await page.focus('.toast-act');
  await page.clock.runFor(20000);
  assert.equal((await toasts(page)).length, 1);
  await page.evaluate(() => document.activeElement.blur());
  await page.clock.runFor(3999);
  assert.equal((await toasts(page)).length, 1);
  await page.clock.runFor(1);
  assert.deepEqual(await ends(page), ['hover:timeout', 'focus:timeout']);
  await done(p);
});

// The toast host is a manual popover, raised into the top layer above a
// modal dialog when a toast is shown while one is open (screenshots show it).
test('toast: the host stands in the top layer', async () => {
  const p = await open();
  const { page } = p;
  const state = () => page.evaluate(() => document.querySelector('.toast-host').matches(':popover-open'));
  assert.equal(await state(), true);
  await page.evaluate(() => UV.$('demo-sheet').showModal());
  await showToast(page, 'over', { keep: true });
  assert.equal(await state(), true);
  assert.deepEqual(await toasts(page), [{ text: 'over', cls: 'toast', action: null }]);
  await done(p);
});

test('rich: commands between backticks become code', async () => {
  const p = await open();
  const got = await p.page.evaluate(() =>
    [
      'The session has ended. Run `ulvane ui` again.',
      'no commands',
      '`ulvane admin`',
      'a ``b',
      'open `end',
      '<b>x</b> `<i>y</i>`',
      '',
    ].map((s) => {
      const box = document.createElement('p');
      box.appendChild(UV.rich(s));
      return [...box.childNodes].map((k) => `${k.nodeName}:${k.textContent}`);
    }),
  );
  assert.deepEqual(got, [
    ['#text:The session has ended. Run ', 'CODE:ulvane ui', '#text: again.'],
    ['#text:no commands'],
    ['CODE:ulvane admin'],
    ['#text:a ', 'CODE:', '#text:b'],
    ['#text:open ', 'CODE:end'],
    ['#text:<b>x</b> ', 'CODE:<i>y</i>'],
    [],
  ]);
  await done(p);
});

test('data-close: a click on or inside closes its dialog', async () => {
  const p = await open();
  const { page } = p;
  const isOpen = () => page.evaluate(() => UV.$('demo-sheet').open);
  await page.evaluate(() => UV.$('demo-sheet').showModal());
  await page.click('#demo-title');
  assert.equal(await isOpen(), true);
  await page.click('#demo-cancel span'); // inside the element
  assert.equal(await isOpen(), false);
  await page.evaluate(() => UV.$('demo-sheet').showModal());
  await page.click('[data-close][aria-label] svg', { force: true }); // the icon of the close button
  assert.equal(await isOpen(), false);
  // Outside any dialog nothing happens.
  await page.evaluate(() => {
    const b = UV.el('button', { 'data-close': true, id: 'stray', type: 'button' }, 'x');
    document.body.appendChild(b);
  });
  await page.click('#stray');
  await done(p);
});

test('a page template that fails answers 500 internal', async () => {
  const r = await fetch(server.origin + '/missing');
  assert.equal(r.status, 500);
  assert.equal(await r.text(), 'internal\n');
  assert.equal(r.headers.get('cache-control'), 'no-store');
  assert.match(r.headers.get('content-security-policy'), /^default-src 'self'; script-src 'self';/);
});
