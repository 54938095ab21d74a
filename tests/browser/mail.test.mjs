// The local mail page in Chromium against a real `ulvane ui --print` on a real
// `ulvane serve` over our post-quantum TLS on loopback: mailboxes made by
// `ulvane join` in homes of their own and registered with `ulvane user add`,
// letters sent through `ulvane mcp`; and once on a mail server whose clock is
// wrong (clock_server). Screenshots go to $SCREENSHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { appendFileSync, copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { MailWorld, run } from './mail_world.mjs';
import { axe, launchBrowser, noneCovered, noOverflow, openPage, watch } from './support.mjs';

const ULVANE = process.env.ULVANE;
assert.ok(ULVANE, 'ULVANE must name the executable');
const PQTOOL = process.env.PQTOOL;
assert.ok(PQTOOL, 'PQTOOL must name the test tool');
const CLOCK_SERVER = process.env.CLOCK_SERVER;
assert.ok(CLOCK_SERVER, 'CLOCK_SERVER must name the mail server whose clock is wrong');
const shots = process.env.SCREENSHOTS || join(tmpdir(), 'ulvane-screenshots');
mkdirSync(shots, { recursive: true });

const HTML_SUBJECT = '<img src=x onerror="window.__xss=1">Invoice <b>export</b>';
const HTML_BODY = 'Hi Anna,\n\n<script>window.__xss = 2;</script>\n<b>not bold</b> & <a href="https://example.com">no link</a>\n\n  indented line kept\nBob';

let world;
let browser;

const address = (name) => world.address(name);
const home = (name) => world.home(name);
const send = (from, letters) => world.send(from, letters);
const tools = (name, calls) => world.tools(name, calls);
const startUi = (name, options) => world.startUi(name, options);

let anna;

before(async () => {
  world = await MailWorld.start({ ulvane: ULVANE, prefix: 'ulvane-mail-page-' });
  for (const name of ['anna', 'bob', 'carol', 'erin']) world.joinBox(name);
  // The oldest letters, for the deletion of three at once.
  await send('bob', [1, 2, 3].map((n) => ({ to: address('anna'), project: 'Trash', subject: `Spam ${n}` })));
  await send('bob', [{ to: address('anna'), project: 'Cache', subject: 'Back and forth' }]);
  await send('bob', [
    { to: address('anna'), project: 'billing-api', subject: 'Release checklist', action: 'проверить и дать правки', body: 'Please check the list.' },
    { to: address('anna'), project: 'billing-api', subject: HTML_SUBJECT, action: 'ответить на вопросы', body: HTML_BODY },
    { to: address('anna'), project: 'Archive', subject: 'Old one' },
    { to: address('anna'), project: 'Archive', subject: 'Old two' },
    { to: address('anna'), project: 'Archive', subject: 'Old three' },
  ]);
  await send('carol', [{ to: address('anna'), project: 'Docs', subject: 'Docs review' }]);
  browser = await launchBrowser();
  anna = await startUi('anna');
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: anna.origin });
});

after(async () => {
  await browser?.close();
  world?.stop();
});

// A new page of the browser in the language and width given, recording what
// it must never show and the page's API requests.
async function newPage(size = {}) {
  const { page, problems } = await openPage(browser.context, ['/api/', '/login'], size);
  const requests = [];
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith('/api/') || path === '/login') requests.push({ method: r.method(), path, body: r.postData() ?? null });
  });
  return { page, problems, requests };
}

// Serves a page on another port of 127.0.0.1, opens it in the context and
// returns the Cookie header the browser sent there.
async function cookieSeenByAnotherPort(context) {
  let seen = '';
  const other = createServer((q, r) => {
    seen = q.headers.cookie ?? '';
    r.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>other</title>');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  const page = await context.newPage();
  try {
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    // Nor can a page of that origin read the key.
    assert.equal(await page.evaluate(() => localStorage.getItem('ulvane.page-key')), null);
  } finally {
    await page.close();
    other.close();
  }
  return seen;
}

const rowsOf = (page) => page.$$eval('#rows .row .subject', (nodes) => nodes.map((n) => n.textContent));
const waitRows = (page) => page.waitForSelector('#app:not([hidden]) #rows .row');
const rowButton = (page, subject) => page.locator('#rows .row-main', { hasText: subject });

test('the link signs in once, the address loses its token, a reload uses the cookie', async () => {
  const p = await newPage();
  await p.page.goto(anna.link);
  await waitRows(p.page);
  assert.equal(new URL(p.page.url()).pathname + new URL(p.page.url()).hash, '/');
  assert.equal(await p.page.textContent('#me'), address('anna'));
  assert.equal(await p.page.title(), '(10) ulvane');
  assert.equal(await p.page.textContent('#count-new'), '10');
  assert.equal(await p.page.textContent('#list-count'), 'Letters: 10');
  // Projects: newest first, unread counts.
  const projects = await p.page.$$eval('#projects .nav-label', (n) => n.map((x) => x.textContent));
  assert.deepEqual(projects.sort(), ['Archive', 'Cache', 'Docs', 'Trash', 'billing-api'].sort());
  await p.page.screenshot({ path: join(shots, 'mail-inbox-en.png') });
  await axe(p.page, 'inbox', { every: true });

  // The reload signs in through the cookie.
  p.requests.length = 0;
  await p.page.reload();
  await waitRows(p.page);
  assert.ok(p.requests.some((r) => r.path === '/api/me'));
  assert.ok(!p.requests.some((r) => r.path === '/login'));

  // A server on another port of 127.0.0.1 gets the session cookie from the
  // same browser, but not the page's key: replayed from outside the browser,
  // the cookie opens nothing, while the page goes on working.
  const stolen = await cookieSeenByAnotherPort(browser.context);
  assert.match(stolen, /sid-\d+=/);
  const replay = async (headers) =>
    fetch(anna.origin + '/api/mail?state=new', { headers });
  const refused = await replay({ Cookie: stolen });
  assert.equal(refused.status, 401);
  assert.deepEqual(await refused.json(), { error: 'no_session' });
  const key = await p.page.evaluate(() => JSON.parse(localStorage.getItem('ulvane.page-key') ?? '""'));
  assert.match(key, /^[A-Za-z0-9_-]{43}$/);
  assert.equal((await replay({ Cookie: stolen, 'Ulvane-Page-Key': key })).status, 200);
  p.requests.length = 0;
  await p.page.reload();
  await waitRows(p.page);
  assert.ok(!p.requests.some((r) => r.path === '/login'));

  // A second tab with the used link: the stale screen.
  const second = await newPage();
  await second.page.goto(anna.link);
  await second.page.waitForSelector('#login:not([hidden])');
  assert.equal(await second.page.textContent('#login-title'), 'The link is out of date');
  assert.equal(await second.page.textContent('#login-msg'), 'The link is out of date or already used. Run ulvane ui again.');
  assert.equal(await second.page.textContent('#login-msg code'), 'ulvane ui');
  assert.equal(await second.page.isHidden('#app'), true);
  await second.page.click('#copy-login');
  assert.equal(await second.page.evaluate(() => navigator.clipboard.readText()), 'ulvane ui');
  await second.page.screenshot({ path: join(shots, 'mail-login-stale.png') });
  await second.page.close();
  assert.deepEqual(p.problems, []);
  await p.page.close();
});

test('a letter with markup in subject and body is shown as plain text; reading lowers the count at once', async () => {
  const p = await newPage();
  await p.page.goto(anna.origin + '/');
  await waitRows(p.page);
  // Hold the letter's answer so that the count must change before it comes.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await p.page.route('**/api/mail/*', async (route) => {
    await held;
    await route.continue();
  });
  await rowButton(p.page, 'Invoice').click();
  await p.page.waitForFunction(() => document.title === '(9) ulvane');
  release();
  await p.page.waitForSelector('#reader-body pre.body');
  assert.equal(await p.page.textContent('#reader-body pre.body'), HTML_BODY);
  assert.equal(await p.page.textContent('#reader-body .mail-head'), HTML_SUBJECT);
  assert.equal(await p.page.evaluate(() => document.activeElement?.className), 'mail-head');
  // Nothing of the letter became an element or ran.
  assert.equal(await p.page.$$eval('#reader-body script, #reader-body img, #reader-body b, #reader-body a, #rows img, #rows b', (n) => n.length), 0);
  assert.equal(await p.page.evaluate(() => window.__xss), undefined);
  const facts = await p.page.$$eval('#reader-body .facts dd', (n) => n.map((x) => x.textContent));
  // bob's key was never checked in person: marked so.
  assert.equal(facts[0], `${address('bob')} key not verified · Verify`);
  assert.equal(facts[2], 'billing-api');
  assert.equal(facts[3], 'answer the questions');
  await p.page.waitForFunction(() => document.getElementById('reader-status').textContent === 'Letter opened');
  assert.equal(await p.page.getAttribute('#rows .row.open', 'class'), 'row open cur');
  await p.page.screenshot({ path: join(shots, 'mail-letter-en.png') });
  await axe(p.page, 'letter', { every: true });
  // The read mark stays after a reload (browser storage).
  await p.page.unroute('**/api/mail/*');
  await p.page.reload();
  await waitRows(p.page);
  assert.equal(await p.page.title(), '(9) ulvane');
  assert.deepEqual(p.problems, []);
  await p.page.close();
});

test('keyboard: j, k, Enter, e with undo sends nothing, # deletes one without asking', async () => {
  const p = await newPage();
  await p.page.goto(anna.origin + '/');
  await waitRows(p.page);
  const before = await rowsOf(p.page);
  await p.page.locator('body').click({ position: { x: 5, y: 5 } });
  await p.page.keyboard.press('j');
  await p.page.keyboard.press('j');
  await p.page.keyboard.press('k');
  assert.equal(await p.page.textContent('#rows .row.cur .subject'), before[0]);
  // Mark done and undo: the letter is back and no request went out.
  p.requests.length = 0;
  await p.page.keyboard.press('e');
  await p.page.waitForSelector('.toast .toast-act');
  assert.equal((await rowsOf(p.page)).length, before.length - 1);
  assert.equal(await p.page.textContent('.toast-msg'), 'Marked as done');
  await p.page.click('.toast .toast-act');
  assert.deepEqual(await rowsOf(p.page), before);
  await sleep(6500);
  assert.ok(!p.requests.some((r) => r.method === 'POST'), JSON.stringify(p.requests));

  // Mark one done, then delete another by # within the undo time: the
  // first goes out at once, the second waits.
  await p.page.keyboard.press('j');
  const doneSubject = (await p.page.textContent('#rows .row.cur .subject')).replace(/^Unread: /, '');
  await p.page.keyboard.press('e');
  await p.page.keyboard.press('j');
  await p.page.keyboard.press('#');
  assert.equal(await p.page.isVisible('#del-sheet'), false);
  await p.page.waitForFunction(() => document.querySelector('.toast-msg')?.textContent === 'Deleted');
  for (let i = 0; i < 50 && !p.requests.some((r) => r.path === '/api/done'); i++) await sleep(50);
  assert.ok(p.requests.some((r) => r.path === '/api/done'));
  assert.ok(!p.requests.some((r) => r.path === '/api/delete'));
  for (let i = 0; i < 200 && !p.requests.some((r) => r.path === '/api/delete'); i++) await sleep(50);
  assert.ok(p.requests.some((r) => r.path === '/api/delete'));
  await p.page.waitForFunction((n) => document.querySelectorAll('#rows .row').length === n, before.length - 2);
  // The letter marked done is in Done.
  await p.page.click('.sidebar [data-view="done"]');
  await p.page.waitForSelector('#rows .row');
  assert.deepEqual(await rowsOf(p.page), [doneSubject]);
  assert.equal(await p.page.getAttribute('.sidebar [data-view="done"]', 'aria-current'), 'page');
  assert.deepEqual(p.problems, []);
  await p.page.close();
});

test('the focus stays with the letters after e, # and Undo, and on the search after clearing it', async () => {
  const p = await newPage();
  await p.page.goto(anna.origin + '/');
  await waitRows(p.page);
  const plain = (s) => s.replace(/^Unread: /, '');
  const before = (await rowsOf(p.page)).map(plain);
  const focused = () =>
    p.page.evaluate(() => {
      const a = document.activeElement;
      const row = a && a.closest('.row');
      return row ? row.querySelector('.subject').textContent.replace(/^Unread: /, '') : a ? a.id || a.tagName : '';
    });
  await p.page.locator('body').click({ position: { x: 5, y: 5 } });
  await p.page.keyboard.press('j');
  await p.page.keyboard.press('j');
  await p.page.focus('#rows .row.cur .row-main');
  for (const key of ['e', '#']) {
    await p.page.keyboard.press(key);
    await p.page.waitForSelector('.toast .toast-act');
    assert.equal(await focused(), before[2], `after ${key}`);
    await p.page.click('.toast .toast-act');
    assert.equal(await focused(), before[1], `after undoing ${key}`);
  }
  assert.deepEqual((await rowsOf(p.page)).map(plain), before);

  await p.page.fill('#search', 'nothing-matches-this');
  await p.page.waitForSelector('#list-empty:not([hidden]) .btn');
  await p.page.click('#list-empty .btn');
  assert.equal(await focused(), 'search');
  assert.equal((await rowsOf(p.page)).length, before.length);
  assert.ok(!p.requests.some((r) => r.method === 'POST'), JSON.stringify(p.requests));
  assert.deepEqual(p.problems, []);
  await p.page.close();
});

test('coming back from the back-forward cache sends the pending action at once and refreshes', async () => {
  const p = await newPage();
  await p.page.goto(anna.origin + '/');
  await waitRows(p.page);
  await p.page.locator('#rows .row', { hasText: 'Back and forth' }).locator('input').check();
  await p.page.locator('body').click({ position: { x: 5, y: 5 } });
  await p.page.keyboard.press('e');
  await p.page.waitForSelector('.toast .toast-act');
  assert.equal(await p.page.locator('#rows .row', { hasText: 'Back and forth' }).count(), 0);
  p.requests.length = 0;
  const started = Date.now();
  await p.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: true })));
  for (let i = 0; i < 60 && !p.requests.some((r) => r.path === '/api/done'); i++) await sleep(50);
  assert.ok(Date.now() - started < 3000);
  assert.ok(p.requests.some((r) => r.path === '/api/done'), JSON.stringify(p.requests));
  assert.equal(p.requests.find((r) => r.path === '/api/done').body.includes(','), false);
  assert.equal(await p.page.$('.toast'), null);
  for (let i = 0; i < 60 && !p.requests.some((r) => r.path === '/api/mail'); i++) await sleep(50);
  assert.ok(p.requests.some((r) => r.path === '/api/mail'));
  assert.deepEqual(p.problems, []);
  await p.page.close();
});

test('search matches sender, subject and project in any case; no match shows the search empty state', async () => {
  const p = await newPage();
  await p.page.goto(anna.origin + '/');
  await waitRows(p.page);
  await p.page.keyboard.press('/');
  assert.equal(await p.page.evaluate(() => document.activeElement?.id), 'search');
  await p.page.keyboard.type('CAROL');
  assert.deepEqual(await rowsOf(p.page), ['Unread: Docs review']);
  await p.page.fill('#search', 'ARCHIVE');
  assert.ok((await rowsOf(p.page)).every((s) => s.includes('Old')));
  await p.page.fill('#search', 'release');
  assert.equal((await rowsOf(p.page)).length, 1);
  await p.page.fill('#search', 'nothing like this');
  assert.equal(await p.page.textContent('#list-empty h2'), 'Nothing found');
  assert.equal(await p.page.textContent('#list-empty p'), 'No letters match “nothing like this”.');
  await p.page.click('#list-empty .btn');
  assert.equal(await p.page.inputValue('#search'), '');
  assert.ok((await rowsOf(p.page)).length > 1);
  assert.equal(await p.page.getAttribute('#search', 'placeholder'), 'Search in Inbox');
  await p.page.close();
});

test('deleting three selected letters asks first, with the focus on Cancel', async () => {
  const p = await newPage();
  await p.page.goto(anna.origin + '/');
  await waitRows(p.page);
  await p.page.click('#projects .nav-item:has-text("Trash")');
  await p.page.waitForFunction(() => document.querySelectorAll('#rows .row').length === 3);
  assert.equal(await p.page.textContent('#list-title'), 'Trash');
  await p.page.check('#select-all');
  assert.equal(await p.page.textContent('#sel-count'), 'Selected: 3');
  await p.page.locator('body').click({ position: { x: 5, y: 5 } });
  await p.page.keyboard.press('#');
  await p.page.waitForSelector('#del-sheet[open]');
  assert.equal(await p.page.textContent('#del-title'), 'Delete 3 letters?');
  assert.equal(await p.page.evaluate(() => document.activeElement?.id), 'del-cancel');
  await p.page.screenshot({ path: join(shots, 'mail-delete-three.png') });
  await p.page.click('#del-go');
  await p.page.waitForSelector('#list-empty:not([hidden])');
  assert.equal(await p.page.textContent('#list-empty h2'), 'No letters in this project');
  // Closing the tab within the undo time still sends the deletion.
  await p.page.close({ runBeforeUnload: true });
  const q = await newPage();
  await q.page.goto(anna.origin + '/');
  await waitRows(q.page);
  for (let i = 0; i < 100; i++) {
    const left = await q.page.evaluate(async () => (await (await UV.api('GET', '/api/mail?state=new')).json()).mails.filter((m) => m.project === 'Trash').length);
    if (left === 0) break;
    assert.ok(i < 99, 'the deletion did not reach the server');
    await sleep(100);
  }
  await q.page.close();
});

test('Russian at 390 px: texts, tab bar, reading and back', async () => {
  const p = await newPage({ lang: 'ru', width: 390, height: 844 });
  await p.page.goto(anna.origin + '/');
  await waitRows(p.page);
  assert.equal(await p.page.getAttribute('html', 'lang'), 'ru');
  assert.equal(await p.page.textContent('#list-title'), 'Входящие');
  assert.match(await p.page.textContent('#list-count'), /^Писем: \d+$/);
  assert.equal(await p.page.isVisible('.tabbar'), true);
  await noOverflow(p.page, 'inbox at 390 px');
  await p.page.screenshot({ path: join(shots, 'mail-inbox-ru-390.png') });
  await rowButton(p.page, 'Release').click();
  await p.page.waitForSelector('#reader-body pre.body');
  assert.equal(await p.page.textContent('#reader-body .facts dd:nth-of-type(4)'), 'проверить и дать правки');
  await noOverflow(p.page, 'letter at 390 px');
  await p.page.screenshot({ path: join(shots, 'mail-letter-ru-390.png') });
  await axe(p.page, 'letter at 390 px', { every: true });
  await p.page.click('#back');
  assert.equal(await p.page.evaluate(() => document.getElementById('app').classList.contains('reading')), false);
  await p.page.click('#tab-projects');
  await p.page.waitForSelector('#projects-sheet[open] .nav-item');
  await p.page.screenshot({ path: join(shots, 'mail-projects-ru-390.png') });
  await p.page.click('#projects-sheet .nav-item:has-text("Docs")');
  assert.equal(await p.page.isVisible('#projects-sheet'), false);
  assert.equal(await p.page.textContent('#list-title'), 'Docs');
  assert.deepEqual(p.problems, []);
  await p.page.close();
});

test('an empty mailbox shows the address and the getting-started card', async () => {
  const carol = await startUi('carol');
  const p = await newPage();
  await p.page.goto(carol.link);
  await p.page.waitForSelector('#list-empty:not([hidden]) .onb');
  assert.equal(await p.page.textContent('#list-empty h2'), 'Inbox is empty');
  assert.equal(await p.page.textContent('#list-empty b'), address('carol'));
  assert.equal(await p.page.title(), 'ulvane');
  await p.page.screenshot({ path: join(shots, 'mail-empty.png') });
  await axe(p.page, 'empty inbox', { every: true });
  await p.page.click('.onb .btn');
  assert.equal(await p.page.$('.onb'), null);
  await p.page.reload();
  await p.page.waitForSelector('#list-empty:not([hidden])');
  assert.equal(await p.page.$('.onb'), null);
  assert.deepEqual(p.problems, []);
  await p.page.close();
  carol.stop();
});

test('a poll that brings nothing new redraws nothing; one that brings a letter draws it', async () => {
  // A browser of its own with the session's cookie, whose clock the test runs.
  const own = await launchBrowser();
  try {
    // The page key too: it lives in the page's storage.
    const state = await browser.context.storageState();
    await own.context.addCookies(state.cookies);
    const kept = state.origins.find((o) => o.origin === anna.origin)?.localStorage ?? [];
    await own.context.addInitScript((items) => {
      for (const { name, value } of items) if (localStorage.getItem(name) === null) localStorage.setItem(name, value);
    }, kept);
    const page = await own.context.newPage();
    const problems = await watch(page, ['/api/', '/login']);
    await page.clock.install();
    await page.goto(anna.origin + '/');
    await waitRows(page);
    await page.keyboard.press('j');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#reader-body pre.body');
    await page.focus('#rows .row.cur input[type=checkbox]');
    // The reader's status line speaks 60 ms after opening.
    await page.clock.runFor(100);
    await page.waitForFunction(() => document.getElementById('reader-status').textContent !== '');
    await page.evaluate(() => {
      window.__changes = [];
      new MutationObserver((m) => window.__changes.push(...m.map((r) => `${r.type} ${r.target.id || r.target.className || r.target.nodeName}`))).observe(document.getElementById('app'), {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
      });
    });
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/mail?state=new'));
    await page.clock.runFor(30000);
    await answered;
    await sleep(300);
    assert.deepEqual(await page.evaluate(() => window.__changes), []);
    assert.equal(await page.evaluate(() => document.activeElement?.closest('.row')?.classList.contains('cur')), true);

    // A new letter: the next poll draws it and keeps the focus on the same control.
    const count = (await rowsOf(page)).length;
    await send('carol', [{ to: address('anna'), project: 'Docs', subject: 'Second look' }]);
    await page.clock.runFor(30000);
    await page.waitForFunction((n) => document.querySelectorAll('#rows .row').length === n + 1, count);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('type')), 'checkbox');
    assert.equal(await page.evaluate(() => document.activeElement?.closest('.row')?.classList.contains('open')), true);

    // The shortcut list.
    await page.locator('#reader-body .mail-head').focus();
    await page.keyboard.press('?');
    await page.waitForSelector('#help-sheet[open]');
    assert.equal(await page.$$eval('#help-sheet dt', (n) => n.length), 9);
    // Keys do nothing while a dialog is open.
    await page.keyboard.press('j');
    assert.equal(await page.$$eval('#rows .row.cur', (n) => n.length), 1);
    assert.deepEqual(problems, []);
  } finally {
    await own.close();
  }
});

test('warnings of the list: bad signatures, unknown senders, a changed key', async () => {
  const p = await newPage();
  // The real answer with the counts a server gives when letters were hidden.
  await p.page.route('**/api/mail?state=new', async (route) => {
    const real = await route.fetch();
    const json = await real.json();
    json.problems = { bad: 2, unknown: 1, key_changed: ['dave@example.org', 'dave@example.org', '<b>x</b>@example.org'] };
    await route.fulfill({ response: real, json });
  });
  await p.page.goto(anna.origin + '/');
  await waitRows(p.page);
  const strips = await p.page.$$eval('#problems > .banner', (n) => n.map((x) => x.firstChild.textContent));
  assert.deepEqual(strips, [
    'Letters hidden because their signature does not match: 2. They may be forged.',
    'Letters hidden from unknown senders: 1.',
    'The key of dave@example.org has changed, their letters are not shown.',
    'The key of <b>x</b>@example.org has changed, their letters are not shown.',
  ]);
  assert.equal(await p.page.$$eval('#problems .btn', (n) => n.map((x) => x.textContent).join('|')), 'Check the key|Check the key');
  assert.equal(await p.page.$$eval('#problems b', (n) => n.length), 0);
  await p.page.screenshot({ path: join(shots, 'mail-warnings.png') });
  // Opening a letter whose sender's key changed meanwhile: the reader says so.
  await p.page.route('**/api/mail/*', (route) =>
    route.fulfill({ status: 409, contentType: 'application/json', body: '{"error":"key_changed","address":"bob@example.org"}\n' }));
  await rowButton(p.page, 'Release').click();
  await p.page.waitForSelector('#reader-body .banner.err');
  assert.equal(await p.page.textContent('#reader-body .banner span'), 'The key of bob@example.org has changed. Check it with the owner in person.');
  assert.equal(await p.page.textContent('#reader-body .banner .btn'), 'Check the key');
  assert.equal(await p.page.$('.toast'), null);
  // The server knows no dave: checking his key is a page error.
  await p.page.locator('#problems .btn').first().click();
  await p.page.waitForSelector('.toast.err');
  assert.equal(await p.page.textContent('.toast-msg'), 'There is no such recipient.');
  assert.equal(await p.page.isVisible('#trust-sheet'), false);
  assert.deepEqual(p.problems, []);
  await p.page.close();
});

test('an inbox whose letters are all held back or done is not a new mailbox: no first-use card', async () => {
  for (const [lang, width] of [['en', 1280], ['ru', 390]]) {
    const p = await newPage({ lang, width });
    let processed = [];
    await p.page.route('**/api/mail?state=new', async (route) => {
      const real = await route.fetch();
      const json = await real.json();
      processed = json.mails.slice(0, 1).map((m) => ({ ...m, state: 'processed' }));
      await route.fulfill({ response: real, json: { mails: [], problems: { bad: 1, unknown: 0, key_changed: [address('bob')] } } });
    });
    await p.page.goto(anna.origin + '/');
    await p.page.waitForSelector('#list-empty:not([hidden])');
    assert.equal(await p.page.textContent('#list-empty h2'), lang === 'en' ? 'No letters to show' : 'Показать нечего');
    assert.equal(await p.page.$('.onb'), null);
    assert.equal(await p.page.$$eval('#problems > .banner', (n) => n.length), 2);
    await p.page.screenshot({ path: join(shots, `mail-held-${lang}-${width}.png`) });

    // Nothing held, but done letters: the inbox is empty, the box is not new.
    await p.page.unroute('**/api/mail?state=new');
    await p.page.route('**/api/mail?state=new', (route) =>
      route.fulfill({ json: { mails: [], problems: { bad: 0, unknown: 0, key_changed: [] } } }));
    await p.page.route('**/api/mail?state=processed', (route) =>
      route.fulfill({ json: { mails: processed, problems: { bad: 0, unknown: 0, key_changed: [] } } }));
    await p.page.reload();
    await p.page.waitForSelector('#list-empty:not([hidden])');
    assert.equal(await p.page.textContent('#list-empty h2'), lang === 'en' ? 'Inbox is empty' : 'Входящих нет');
    assert.equal(await p.page.$('.onb'), null);
    assert.deepEqual(p.problems, []);
    await p.page.close();
  }
});

// The fields of the writing dialog.
const draftOf = (page) =>
  page.evaluate(() => Object.fromEntries(['c-to', 'c-project', 'c-action', 'c-subject', 'c-body'].map((id) => [id, document.getElementById(id).value])));
const bodyOf = (requests, path) => JSON.parse(requests.filter((r) => r.path === path).at(-1).body);
const focused = (page) => page.evaluate(() => document.activeElement?.id);

async function closeCompose(page) {
  await page.keyboard.press('Escape');
  await page.waitForSelector('#compose-sheet', { state: 'hidden' });
}

test('a project view marks finished letters and counts hidden letters as the mailbox\'s; an empty projects sheet says why', async () => {
  for (const lang of ['en', 'ru']) {
    const p = await newPage({ lang });
    await p.page.route('**/api/mail?state=new', async (route) => {
      const real = await route.fetch();
      const json = await real.json();
      await route.fulfill({ response: real, json: { ...json, problems: { bad: 3, unknown: 1, key_changed: [] } } });
    });
    await p.page.route('**/api/mail?state=processed', async (route) => {
      const real = await (await route.fetch({ url: route.request().url().replace('processed', 'new') })).json();
      const finished = real.mails.filter((m) => m.project === 'Archive').slice(0, 1).map((m) => ({ ...m, id: m.id + 100000, subject: 'Finished one', state: 'processed' }));
      await route.fulfill({ json: { mails: finished, problems: { bad: 0, unknown: 0, key_changed: [] } } });
    });
    await p.page.goto(anna.origin + '/');
    await waitRows(p.page);
    await p.page.locator('#projects .nav-item', { hasText: 'Archive' }).click();
    await p.page.waitForSelector('#rows .row:has-text("Finished one")');
    assert.equal(await p.page.locator('#rows .row', { hasText: 'Finished one' }).locator('.done-tag').textContent(), lang === 'en' ? 'done' : 'сделано');
    assert.equal(await p.page.locator('#rows .row', { hasText: 'Old two' }).locator('.done-tag').count(), 0);
    assert.deepEqual(await p.page.$$eval('#problems > .banner', (n) => n.map((x) => x.textContent)), lang === 'en'
      ? ['Letters hidden in the mailbox because their signature does not match: 3. They may be forged.', 'Letters hidden in the mailbox from unknown senders: 1.']
      : ['В ящике скрыто писем с неверной подписью: 3. Они могут быть подделаны.', 'В ящике скрыто писем от неизвестных отправителей: 1.']);
    await p.page.screenshot({ path: join(shots, `mail-project-done-${lang}.png`) });
    await axe(p.page, 'project view', { every: true });
    await p.page.close();

    // A phone, a mailbox without letters: the projects sheet says why it is empty.
    const q = await newPage({ lang, width: 390 });
    await q.page.route(/\/api\/mail\?state=/, (route) => route.fulfill({ json: { mails: [], problems: { bad: 0, unknown: 0, key_changed: [] } } }));
    await q.page.goto(anna.origin + '/');
    await q.page.waitForSelector('#list-empty:not([hidden])');
    await q.page.click('#tab-projects');
    await q.page.waitForSelector('#projects-sheet[open]');
    assert.equal(await q.page.textContent('#projects-list'), lang === 'en' ? 'No projects yet: the projects of your letters appear here.' : 'Проектов пока нет: здесь появятся проекты ваших писем.');
    await q.page.screenshot({ path: join(shots, `mail-projects-empty-${lang}-390.png`) });
    await q.page.close();
  }
});

test('a body that is one long run scrolls sideways inside the reader and stays verbatim', async () => {
  world.joinBox('gus');
  const run = Array.from({ length: 128 * 1024 }, (_, i) => String.fromCharCode(97 + ((i * 7919) % 26)) + (i % 3 ? 'я' : '1')).join('');
  await send('bob', [{ to: address('gus'), project: 'Docs', subject: 'One long run', body: run }]);
  const gus = await startUi('gus');
  try {
    for (const width of [1280, 390]) {
      const p = await newPage({ width });
      await p.page.goto(width === 1280 ? gus.link : gus.origin + '/');
      await waitRows(p.page);
      await rowButton(p.page, 'One long run').click();
      await p.page.waitForSelector('#reader-body pre.body');
      assert.equal(await p.page.$eval('#reader-body pre.body', (pre) => pre.textContent), run);
      assert.ok(await p.page.$eval('#reader-body pre.body', (pre) => pre.scrollWidth > pre.clientWidth), 'the run does not scroll');
      await noOverflow(p.page, `a long run at ${width} px`);
      await p.page.close();
    }
  } finally {
    gus.stop();
  }
});

test('the default project reads in the page language everywhere and is sent as it is stored', async () => {
  world.joinBox('fay');
  await send('bob', [{ to: address('fay'), project: '', subject: 'No project given' }]);
  const fay = await startUi('fay');
  try {
    for (const lang of ['en', 'ru']) {
      const label = lang === 'en' ? 'General' : 'Общее';
      const p = await newPage({ lang });
      await p.page.goto(lang === 'en' ? fay.link : fay.origin + '/');
      await waitRows(p.page);
      assert.equal(await p.page.textContent('#rows .row .tag'), label);
      assert.deepEqual(await p.page.$$eval('#projects .nav-label', (n) => n.map((x) => x.textContent)), [label]);
      await p.page.locator('#projects .nav-item').first().click();
      assert.equal(await p.page.textContent('#list-title'), label);
      await rowButton(p.page, 'No project given').click();
      await p.page.waitForSelector('#reader-body pre.body');
      assert.equal(await p.page.textContent('#reader-body .tag'), label);
      await p.page.keyboard.press('r');
      assert.equal(await p.page.inputValue('#c-project'), label);
      // Two replies alike in every word within one second would be one
      // letter to the reader; these differ.
      await p.page.fill('#c-body', `Reply from the ${lang} page`);
      await p.page.keyboard.press('Control+Enter');
      await p.page.waitForSelector('#compose-sheet', { state: 'hidden' });
      assert.equal(bodyOf(p.requests, '/api/send').project, 'Общее');
      await p.page.close();
    }
  } finally {
    fay.stop();
  }
  // Both replies reached bob in the one stored project.
  const listed = (await tools('bob', [['list_mail', { project: 'Общее' }]]))[0];
  assert.equal(listed.match(/Re: No project given/g)?.length, 2, listed);
});

test('writing: the counter, errors keep the draft, Ctrl+Enter sends exactly what was typed', async () => {
  const p = await newPage();
  await p.page.goto(anna.origin + '/');
  await waitRows(p.page);
  await p.page.keyboard.press('c');
  await p.page.waitForSelector('#compose-sheet[open]');
  assert.equal(await focused(p.page), 'c-to');
  assert.deepEqual(await p.page.$$eval('#c-action option', (n) => n.map((o) => [o.value, o.textContent])), [
    ['просто для сведения', 'for your information'],
    ['ответить на вопросы', 'answer the questions'],
    ['проверить и дать правки', 'review and give edits'],
  ]);
  // Project suggestions are the projects of the letters; colleagues come from the contacts.
  assert.ok((await p.page.$$eval('#c-projects option', (n) => n.map((o) => o.value))).includes('billing-api'));
  await p.page.waitForFunction(() => document.querySelectorAll('#c-contacts option').length > 0);
  assert.ok((await p.page.$$eval('#c-contacts option', (n) => n.map((o) => o.value))).includes(address('bob')));

  // The subject counter at 79, 80, 95 and the limit of 100.
  const counter = () => p.page.$eval('#c-count', (c) => [c.hidden, c.textContent, c.classList.contains('err')]);
  await p.page.fill('#c-subject', 's'.repeat(79));
  assert.equal((await counter())[0], true);
  await p.page.type('#c-subject', 's');
  assert.deepEqual(await counter(), [false, '80/100', false]);
  await p.page.fill('#c-subject', 's'.repeat(94));
  await p.page.type('#c-subject', 's');
  assert.deepEqual(await counter(), [false, '95/100', true]);
  await p.page.type('#c-subject', 's'.repeat(10));
  assert.equal((await p.page.inputValue('#c-subject')).length, 100);
  assert.deepEqual(await counter(), [false, '100/100', true]);
  await p.page.screenshot({ path: join(shots, 'mail-compose-en.png') });
  await axe(p.page, 'writing dialog', { every: true });

  // No subject, then a bad address: the error above the buttons, the draft kept.
  await p.page.fill('#c-subject', '');
  await p.page.fill('#c-to', address('bob'));
  await p.page.fill('#c-body', 'Body text');
  await p.page.click('#c-send');
  await p.page.waitForSelector('#c-err:not([hidden])');
  assert.equal(await p.page.textContent('#c-err'), 'Write a subject.');
  await p.page.fill('#c-subject', '  From the page  ');
  await p.page.fill('#c-to', 'not an address');
  await p.page.click('#c-send');
  await p.page.waitForFunction(() => document.getElementById('c-err').textContent === 'The address is not valid.');
  assert.equal(await p.page.inputValue('#c-body'), 'Body text');

  // Ctrl+Enter in the body sends the fields as typed; the draft empties.
  await p.page.fill('#c-to', address('bob'));
  await p.page.selectOption('#c-action', 'проверить и дать правки');
  await p.page.focus('#c-body');
  await p.page.keyboard.press('Control+Enter');
  await p.page.waitForSelector('#compose-sheet', { state: 'hidden' });
  assert.equal(await p.page.textContent('.toast-msg'), 'Letter sent.');
  assert.deepEqual(bodyOf(p.requests, '/api/send'), {
    to: address('bob'),
    project: '',
    subject: '  From the page  ',
    action: 'проверить и дать правки',
    body: 'Body text',
  });
  assert.deepEqual(await draftOf(p.page), { 'c-to': '', 'c-project': '', 'c-action': 'просто для сведения', 'c-subject': '', 'c-body': '' });
  const [listed] = await tools('bob', [['list_mail', {}]]);
  assert.match(listed, /From the page/);
  assert.match(listed, /Общее/);
  assert.deepEqual(p.problems, []);
  await p.page.close();
});

test('replies: subject rules, the draft kept when closed, the replace dialog', async () => {
  await send('bob', ['RE: plan', 'Plan', 'Re:plan'].map((subject) => ({ to: address('anna'), project: 'Replies', subject })));
  const p = await newPage();
  await p.page.goto(anna.origin + '/');
  await waitRows(p.page);
  await p.page.click('#projects .nav-item:has-text("Replies")');
  await p.page.waitForFunction(() => document.querySelectorAll('#rows .row').length === 3);
  const replyTo = async (subject) => {
    const exact = new RegExp(`^(Unread: )?${subject.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
    await p.page.locator('#rows .row-main').filter({ has: p.page.locator('.subject', { hasText: exact }) }).click();
    await p.page.waitForFunction((s) => document.querySelector('#reader-body .mail-head')?.textContent === s, subject);
    await p.page.click('#reader-body .actions .btn.primary');
  };
  // A draft that holds only a subject filled in by a reply is replaced without asking.
  for (const [subject, expected] of [['RE: plan', 'RE: plan'], ['Plan', 'Re: Plan'], ['Re:plan', 'Re: Re:plan']]) {
    await replyTo(subject);
    await p.page.waitForSelector('#compose-sheet[open]');
    assert.deepEqual(await draftOf(p.page), { 'c-to': address('bob'), 'c-project': 'Replies', 'c-action': 'просто для сведения', 'c-subject': expected, 'c-body': '' });
    assert.equal(await focused(p.page), 'c-body');
    await closeCompose(p.page);
  }
  assert.equal(p.requests.filter((r) => r.path === '/api/send').length, 0);

  // A typed body survives closing; c brings it back.
  await p.page.keyboard.press('c');
  await p.page.fill('#c-body', 'My draft');
  await closeCompose(p.page);
  await p.page.locator('body').click({ position: { x: 5, y: 5 } });
  await p.page.keyboard.press('c');
  await p.page.waitForSelector('#compose-sheet[open]');
  assert.equal(await p.page.inputValue('#c-body'), 'My draft');
  await closeCompose(p.page);

  // Replying now asks; keeping brings the old draft back unchanged.
  await replyTo('Plan');
  await p.page.waitForSelector('#replace-sheet[open]');
  assert.equal(await focused(p.page), 'replace-keep');
  await p.page.screenshot({ path: join(shots, 'mail-replace-en.png') });
  await p.page.click('#replace-keep');
  await p.page.waitForSelector('#compose-sheet[open]');
  assert.equal(await p.page.inputValue('#c-subject'), 'Re: Re:plan');
  assert.equal(await p.page.inputValue('#c-body'), 'My draft');
  await closeCompose(p.page);
  // Replacing fills the new draft; r on the open letter works the same.
  await p.page.locator('#reader-body .mail-head').focus();
  await p.page.keyboard.press('r');
  await p.page.waitForSelector('#replace-sheet[open]');
  await p.page.click('#replace-go');
  await p.page.waitForSelector('#compose-sheet[open]');
  assert.equal(await p.page.inputValue('#c-subject'), 'Re: Plan');
  assert.equal(await p.page.inputValue('#c-body'), '');
  await p.page.fill('#c-body', 'Answer');
  await p.page.keyboard.press('Control+Enter');
  await p.page.waitForSelector('#compose-sheet', { state: 'hidden' });
  assert.deepEqual(bodyOf(p.requests, '/api/send'), { to: address('bob'), project: 'Replies', subject: 'Re: Plan', action: 'просто для сведения', body: 'Answer' });
  assert.match((await tools('bob', [['list_mail', {}]]))[0], /Re: Plan/);
  assert.deepEqual(p.problems, []);
  await p.page.close();
});

test('notes: saving, a conflict with another client, keeping mine and loading theirs', async () => {
  const p = await newPage();
  await p.page.goto(anna.origin + '/');
  await waitRows(p.page);
  await p.page.click('.sidebar [data-view="notes"]');
  const area = '#page > textarea';
  await p.page.waitForSelector(area);
  const version = async () => Number(/\d+$/.exec(await p.page.textContent('#page .notes-foot .muted'))[0]);
  const save = () => p.page.click('#page .notes-foot .btn.primary');
  const v0 = await version();
  assert.equal(await p.page.textContent('#page > h1'), 'Notes');
  assert.equal(await p.page.getAttribute(area, 'rows'), '14');

  await p.page.fill(area, 'Bob: billing');
  await save();
  await p.page.waitForFunction(() => document.querySelector('.toast-msg')?.textContent === 'Notes saved.');
  assert.equal(await version(), v0 + 1);

  // The assistant saves meanwhile; saving here shows both versions.
  await tools('anna', [['notes', { text: 'From the assistant', version: v0 + 1 }]]);
  await p.page.fill(area, 'Mine');
  await save();
  await p.page.waitForSelector('#page .conflict:not([hidden])');
  assert.equal(await p.page.inputValue('#page .conflict textarea'), 'From the assistant');
  assert.equal(await p.page.getAttribute('#page .conflict textarea', 'readonly'), '');
  assert.equal(await p.page.isDisabled('#page .notes-foot .btn.primary'), true);
  await p.page.screenshot({ path: join(shots, 'mail-notes-conflict-en.png'), fullPage: true });
  await axe(p.page, 'notes with a conflict', { every: true });
  await p.page.click('#page .conflict .btn:has-text("Keep mine")');
  await p.page.waitForSelector('#page .conflict', { state: 'hidden' });
  assert.equal(await version(), v0 + 3);
  assert.match((await tools('anna', [['notes', {}]]))[0], /Mine/);

  // Again, this time loading theirs: nothing is sent.
  await tools('anna', [['notes', { text: 'Second from the assistant', version: v0 + 3 }]]);
  await p.page.fill(area, 'Mine again');
  await save();
  await p.page.waitForSelector('#page .conflict:not([hidden])');
  const sent = p.requests.length;
  await p.page.click('#page .conflict .btn:has-text("Load the new one")');
  assert.equal(await p.page.inputValue(area), 'Second from the assistant');
  assert.equal(await p.page.isHidden('#page .conflict'), true);
  assert.equal(await p.page.isEnabled('#page .notes-foot .btn.primary'), true);
  assert.equal(await version(), v0 + 4);
  assert.equal(p.requests.length, sent);

  // A refused text stays on the page with its reason.
  const secretLine = readFileSync(join(home('anna'), '.ulvane', 'key'), 'utf8').split('\n')[1];
  await p.page.fill(area, `keep this: ${secretLine}`);
  await save();
  await p.page.waitForSelector('#page .err-line:not([hidden])');
  assert.equal(await p.page.textContent('#page .err-line'), 'The text contains a secret key and cannot be sent or saved.');
  assert.equal(await p.page.isEnabled('#page .notes-foot .btn.primary'), true);
  assert.equal(await version(), v0 + 4);
  assert.deepEqual(p.problems, []);
  await p.page.close();
});

test('contacts: never the own address, verifying by the code, writing to a colleague', async () => {
  // A key file directory that remembers the own key too (say, from an earlier mailbox).
  const ownKey = readFileSync(join(home('anna'), '.ulvane', 'key.pub'), 'utf8').split(' ')[0];
  appendFileSync(join(home('anna'), '.ulvane', 'known'), `${address('anna')} ${ownKey}\n`);
  const p = await newPage();
  await p.page.goto(anna.origin + '/');
  await waitRows(p.page);
  const raw = await p.page.evaluate(async () => (await (await UV.api('GET', '/api/contacts')).json()).contacts);
  assert.ok(raw.some((c) => c.address === 'anna@example.org'), 'the own key is pinned too');
  await p.page.click('.sidebar [data-view="contacts"]');
  await p.page.waitForSelector('#page .contact');
  assert.equal(await p.page.textContent('#page > h2'), 'Colleagues whose keys are remembered');
  const shown = await p.page.$$eval('#page .contact-main b', (n) => n.map((x) => x.textContent));
  assert.deepEqual(shown, raw.filter((c) => c.address !== address('anna')).map((c) => c.address));
  const bob = raw.find((c) => c.address === address('bob'));
  const bobRow = p.page.locator('#page .contact', { hasText: address('bob') });
  assert.equal(await bobRow.locator('.contact-main').textContent(), `${bob.address}${bob.fingerprint}Verification code: ${bob.code}`);
  await p.page.screenshot({ path: join(shots, 'mail-contacts-en.png') });
  await axe(p.page, 'contacts', { every: true });

  await bobRow.locator('.btn:has-text("Mark as verified")').click();
  await p.page.waitForSelector('#verify-sheet[open]');
  assert.equal(await p.page.textContent('#verify-addr'), address('bob'));
  assert.equal(await p.page.textContent('#verify-code'), bob.code);
  await p.page.screenshot({ path: join(shots, 'mail-verify-en.png') });
  await axe(p.page, 'verify dialog', { every: true });
  await p.page.click('#verify-go');
  await p.page.waitForSelector('#verify-sheet', { state: 'hidden' });
  assert.equal(await p.page.textContent('.toast-msg'), 'Marked as verified.');
  await p.page.waitForSelector('#page .contact:has-text("bob@example.org") .tag');
  assert.equal(await bobRow.locator('.tag').textContent(), 'Verified ✓');
  assert.equal(await bobRow.locator('.btn:has-text("Mark as verified")').count(), 0);

  // Writing to a colleague fills the address.
  await p.page.locator('#page .contact', { hasText: address('carol') }).locator('.btn:has-text("Write")').click();
  await p.page.waitForSelector('#compose-sheet[open]');
  assert.equal(await p.page.inputValue('#c-to'), address('carol'));
  assert.equal(await focused(p.page), 'c-subject');
  await closeCompose(p.page);
  // Letters from a verified colleague say so.
  await p.page.click('.sidebar [data-view="new"]');
  await rowButton(p.page, 'Release').click();
  await p.page.waitForSelector('#reader-body .ok');
  assert.equal(await p.page.textContent('#reader-body .ok'), '✓ verified');
  assert.deepEqual(p.problems, []);
  await p.page.close();
});

test('a sender met through the server is marked until verified; a letter served again is listed once', async () => {
  world.joinBox('hana');
  await send('bob', [{ to: address('hana'), project: 'Intro', subject: 'First contact' }]);
  // The same sealed letter stored three times, as a server replaying it would.
  const posted = run(PQTOOL, ['keys', 'post', world.origin, world.pki.caPath, join(home('bob'), '.ulvane', 'key'), join(home('bob'), '.ulvane', 'key'), address('hana'), 'Served again', '3']);
  const ids = posted.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l).id);
  assert.equal(ids.length, 3);
  const hana = await startUi('hana');
  try {
    const views = [
      { lang: 'en', width: 1280, mark: 'key not verified', strip: 'Letters hidden because the server sent them again under other numbers: 2.' },
      { lang: 'ru', width: 390, mark: 'ключ не сверен', strip: 'Скрыто писем, которые сервер прислал повторно под другими номерами: 2.' },
      { lang: 'en', width: 390 },
      { lang: 'ru', width: 1280 },
    ];
    for (const [i, v] of views.entries()) {
      const p = await newPage({ lang: v.lang, width: v.width });
      await p.page.goto(i === 0 ? hana.link : hana.origin + '/');
      await waitRows(p.page);
      assert.equal(await p.page.locator('#rows .row', { hasText: 'Served again' }).count(), 1, `${v.lang} ${v.width}`);
      if (v.mark) {
        assert.equal(await p.page.locator('#rows .row', { hasText: 'First contact' }).locator('.unverified').textContent(), v.mark);
        assert.ok(((await p.page.textContent('#problems')) ?? '').includes(v.strip), await p.page.textContent('#problems'));
      }
      await p.page.screenshot({ path: join(shots, `mail-unverified-list-${v.lang}-${v.width}.png`) });
      await rowButton(p.page, 'First contact').click();
      await p.page.waitForSelector('#reader-body .btn.unverified');
      await p.page.screenshot({ path: join(shots, `mail-unverified-letter-${v.lang}-${v.width}.png`) });
      if (i === 0) await axe(p.page, 'unverified sender', { every: true });
      await p.page.close();
    }

    const p = await newPage();
    await p.page.goto(hana.origin + '/');
    await waitRows(p.page);
    // The repeats under their own numbers: refused, naming the first number.
    const answers = await p.page.evaluate(async (numbers) => {
      // The answer's status and JSON, whether the call succeeded or not.
      const call = async (method, path, body) => {
        try {
          const r = await UV.api(method, path, body);
          return { status: r.status, json: await r.json() };
        } catch (e) {
          return { status: e.status, json: e.data };
        }
      };
      const out = [];
      for (const id of numbers) out.push(await call('GET', '/api/mail/' + id));
      out.push(await call('POST', '/api/done', { ids: [numbers[1]] }));
      return out;
    }, ids);
    assert.equal(answers[0].status, 200);
    for (const a of answers.slice(1)) assert.deepEqual(a, { status: 409, json: { error: 'repeated', first: ids[0] } });
    // The reader's words for it.
    await p.page.route('**/api/mail/*', (route) =>
      route.fulfill({ status: 409, contentType: 'application/json', body: `{"error":"repeated","first":${ids[0]}}\n` }));
    await rowButton(p.page, 'First contact').click();
    await p.page.waitForSelector('#reader-body .banner.err');
    assert.equal(await p.page.textContent('#reader-body .banner span'), `The server sent this letter again under another number: it repeats letter №${ids[0]}, which you have already been shown.`);
    await p.page.unroute('**/api/mail/*');

    // The reader's badge opens the verify dialog; once verified, the marks go.
    await rowButton(p.page, 'Served again').click();
    await p.page.waitForSelector('#reader-body .btn.unverified');
    await p.page.click('#reader-body .btn.unverified');
    await p.page.waitForSelector('#verify-sheet[open]');
    assert.equal(await p.page.textContent('#verify-addr'), address('bob'));
    await p.page.click('#verify-go');
    await p.page.waitForSelector('#verify-sheet', { state: 'hidden' });
    await p.page.waitForSelector('#reader-body .ok');
    assert.equal(await p.page.locator('#reader-body .unverified').count(), 0);
    await p.page.waitForFunction(() => document.querySelectorAll('#rows .unverified').length === 0);
    const [listed] = await tools('hana', [['list_mail', {}]]);
    assert.ok(!listed.includes('ключ не сверен'), listed);
    assert.equal(listed.split('\n').filter((l) => l.includes('тема: Served again')).length, 1, listed);
    assert.deepEqual(p.problems, []);
    await p.page.close();
  } finally {
    hana.stop();
  }
});

test('My mailbox: address, fingerprint and the key line shortened; long keys from 73 characters', async () => {
  const p = await newPage();
  await p.page.goto(anna.origin + '/');
  await waitRows(p.page);
  const me = await p.page.evaluate(async () => (await UV.api('GET', '/api/me')).json());
  assert.equal(me.join, readFileSync(join(home('anna'), '.ulvane', 'key.pub'), 'utf8').trim());
  await p.page.click('.sidebar [data-view="box"]');
  await p.page.waitForSelector('#page .section');
  assert.deepEqual(await p.page.$$eval('#page .section > .label', (n) => n.map((x) => x.textContent)), ['Address', 'Fingerprint', 'Request for the administrator (the key.pub file)']);
  assert.deepEqual(await p.page.$$eval('#page .section code', (n) => n.map((x) => x.textContent)), [me.address, me.fingerprint]);
  assert.equal(await p.page.textContent('#page .key'), `${me.join.slice(0, 40)} … ${me.join.slice(-24)}`);
  const toggle = p.page.locator('#page .key-block .btn');
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  assert.equal(await toggle.textContent(), 'Show all');
  await p.page.screenshot({ path: join(shots, 'mail-box-en.png') });
  await axe(p.page, 'My mailbox', { every: true });
  await toggle.click();
  assert.equal(await p.page.textContent('#page .key.open'), me.join);
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  assert.equal(await toggle.textContent(), 'Collapse');
  await p.page.locator('#page .section').nth(2).locator('.value-row > .btn').click();
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), me.join);
  await p.page.close();

  // The boundary: 72 characters whole, 73 shortened.
  for (const [length, button] of [[72, false], [73, true]]) {
    const q = await newPage();
    const line = 'k'.repeat(length - 16) + ' a@example.org' + 'zz';
    await q.page.route('**/api/me', async (route) => route.fulfill({ response: await route.fetch(), json: { ...me, join: line } }));
    await q.page.goto(anna.origin + '/');
    await waitRows(q.page);
    await q.page.click('.sidebar [data-view="box"]');
    await q.page.waitForSelector('#page .key');
    assert.equal(await q.page.locator('#page .key-block .btn').count(), button ? 1 : 0, `${length}`);
    assert.equal(await q.page.textContent('#page .key'), button ? `${line.slice(0, 40)} … ${line.slice(-24)}` : line);
    await q.page.close();
  }
});

test('a changed key: the reader, the key dialog with the typed fingerprint, the letters after', async () => {
  const p = await newPage();
  await p.page.goto(anna.origin + '/');
  await waitRows(p.page);
  const before = await p.page.evaluate(async () => (await (await UV.api('GET', '/api/contacts')).json()).contacts);
  const oldFp = before.find((c) => c.address === 'carol@example.org').fingerprint;
  // carol's old key stays in other hands.
  const oldKey = join(world.dir, 'carol-old.key');
  copyFileSync(join(home('carol'), '.ulvane', 'key'), oldKey);
  // carol's key is replaced on the server after the list was drawn.
  world.delBox('carol');
  const newFp = world.joinBox('carol');
  await send('carol', [{ to: address('anna'), project: 'Docs', subject: 'After the new key' }]);
  await rowButton(p.page, 'Docs review').click();
  await p.page.waitForSelector('#reader-body .banner.err');
  assert.equal(await p.page.textContent('#reader-body .banner span'), 'The key of carol@example.org has changed. Check it with the owner in person.');
  await p.page.click('#reader-body .banner .btn');
  await p.page.waitForSelector('#trust-sheet[open]');
  assert.equal(await focused(p.page), 'trust-input');
  assert.equal(await p.page.textContent('#trust-addr'), address('carol'));
  assert.equal(await p.page.textContent('#trust-old'), oldFp);
  assert.equal(await p.page.textContent('#trust-new'), newFp);
  await p.page.screenshot({ path: join(shots, 'mail-trust-en.png') });
  await axe(p.page, 'key dialog', { every: true });
  // Too few characters, and twenty of which only the first eight match.
  const digits = newFp.replaceAll('-', '');
  const lookAlike = digits.slice(0, 8) + [...digits.slice(8, 20)].map((c) => (c === 'f' ? 'e' : 'f')).join('');
  for (const typed of ['ffff-0000', digits.slice(0, 8), digits.slice(0, 19), lookAlike]) {
    await p.page.fill('#trust-input', typed);
    const [answer] = await Promise.all([
      p.page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/trust'),
      p.page.click('#trust-go'),
    ]);
    assert.equal(answer.status(), 400, typed);
    await p.page.waitForSelector('#trust-err:not([hidden])');
    assert.equal(await p.page.textContent('#trust-err'), 'These characters do not match the new fingerprint. Type at least its first 20 digits and letters.');
  }
  // The first twenty, dashes as shown.
  await p.page.fill('#trust-input', newFp.slice(0, 24));
  await p.page.click('#trust-go');
  await p.page.waitForSelector('#trust-sheet', { state: 'hidden' });
  assert.equal(await p.page.textContent('.toast-msg'), 'The new key is accepted.');
  // The request named the fingerprint the dialog showed.
  const accepted = p.requests.filter((r) => r.method === 'POST' && r.path === '/api/trust').at(-1);
  assert.deepEqual(JSON.parse(accepted.body), { address: address('carol'), fingerprint: newFp.slice(0, 24), new_fp: newFp });
  // The new letter shows, and so does the one carol signed with her old key
  // before the change: marked, never verified.
  await p.page.waitForSelector('#rows .row:has-text("After the new key")');
  const earlier = p.page.locator('#rows .row', { hasText: 'Docs review' });
  assert.equal(await earlier.locator('.old-key').textContent(), 'earlier key');
  assert.equal(await p.page.locator('#rows .row', { hasText: 'After the new key' }).locator('.old-key').count(), 0);
  assert.doesNotMatch((await p.page.textContent('#problems')) ?? '', /signature does not match/);
  await rowButton(p.page, 'Docs review').click();
  await p.page.waitForSelector('#reader-body .old-key');
  assert.equal(await p.page.locator('#reader-body .ok').count(), 0);
  await p.page.screenshot({ path: join(shots, 'mail-earlier-key-en.png') });
  const ru = await newPage({ lang: 'ru', width: 390 });
  await ru.page.goto(anna.origin + '/');
  await waitRows(ru.page);
  assert.equal(await ru.page.locator('#rows .row', { hasText: 'Docs review' }).locator('.old-key').textContent(), 'прежний ключ');
  await ru.page.screenshot({ path: join(shots, 'mail-earlier-key-ru-390.png') });
  await rowButton(ru.page, 'Docs review').click();
  await ru.page.waitForSelector('#reader-body .old-key');
  await ru.page.screenshot({ path: join(shots, 'mail-earlier-key-letter-ru-390.png') });
  await ru.page.close();

  // The old key signing after the change, posted through another box, and a
  // key carol never had: both stay hidden as forged.
  const strangerKey = join(world.dir, 'stranger.key');
  run(PQTOOL, ['keys', 'generate', address('carol'), strangerKey]);
  for (const [signer, subject] of [[oldKey, 'Old key after the change'], [strangerKey, 'Never pinned']]) {
    run(PQTOOL, ['keys', 'post', world.origin, world.pki.caPath, join(home('bob'), '.ulvane', 'key'), signer, address('anna'), subject]);
  }
  await p.page.reload();
  await waitRows(p.page);
  await p.page.waitForFunction(() => /signature does not match: 2\./.test(document.getElementById('problems').textContent));
  for (const subject of ['Old key after the change', 'Never pinned']) {
    assert.equal(await p.page.locator('#rows .row', { hasText: subject }).count(), 0, subject);
  }
  assert.equal(await p.page.locator('#rows .row', { hasText: 'Docs review' }).locator('.old-key').count(), 1);

  // The assistant sees the same through its tools.
  const [listed] = await tools('anna', [['list_mail', { project: 'docs' }]]);
  const line = listed.split('\n').find((l) => l.includes('тема: Docs review'));
  assert.ok(line && line.endsWith(' · ключ прежний'), listed);
  assert.ok(!listed.includes('Old key after the change') && !listed.includes('Never pinned'), listed);
  assert.match(listed, /скрыто писем: 2\)/);
  const id = Number(/№(\d+)/.exec(line)[1]);
  const [read] = await tools('anna', [['read_mail', { id }]]);
  assert.match(read, /\nключ: прежний \(письмо подписано ключом, который вы заменили\)\n/);

  // A colleague met for the first time has no old fingerprint.
  await p.page.route('**/api/mail?state=new', async (route) => {
    const real = await route.fetch();
    const json = await real.json();
    json.problems.key_changed = [address('erin')];
    await route.fulfill({ response: real, json });
  });
  await p.page.reload();
  await p.page.click('#problems .btn');
  await p.page.waitForSelector('#trust-sheet[open]');
  assert.equal(await p.page.textContent('#trust-old'), 'none (not met before)');
  assert.equal(await p.page.inputValue('#trust-input'), '');
  await p.page.keyboard.press('Escape');
  // A key that has not changed: only a notice.
  await p.page.route('**/api/mail?state=new', async (route) => {
    const real = await route.fetch();
    const json = await real.json();
    json.problems.key_changed = [address('bob')];
    await route.fulfill({ response: real, json });
  });
  await p.page.reload();
  await p.page.click('#problems .btn');
  await p.page.waitForFunction(() => document.querySelector('.toast-msg')?.textContent === 'The key has not changed.');
  assert.equal(await p.page.isVisible('#trust-sheet'), false);
  assert.deepEqual(p.problems, []);
  await p.page.close();
});

test('Russian at 390 px: the writing dialog and the pages', async () => {
  const p = await newPage({ lang: 'ru', width: 390, height: 844 });
  await p.page.goto(anna.origin + '/');
  await waitRows(p.page);
  await p.page.click('#compose');
  await p.page.waitForSelector('#compose-sheet[open]');
  assert.equal(await p.page.textContent('#compose-title'), 'Новое письмо');
  assert.equal(await p.page.isVisible('.send-hint'), false);
  await noOverflow(p.page, 'writing dialog at 390 px');
  await p.page.screenshot({ path: join(shots, 'mail-compose-ru-390.png') });
  await axe(p.page, 'writing dialog at 390 px', { every: true });
  await closeCompose(p.page);
  for (const view of ['box', 'notes', 'contacts']) {
    await p.page.click('#tab-more');
    await p.page.click(`#more-sheet [data-view="${view}"]`);
    await p.page.waitForSelector(view === 'box' ? '#page .section' : view === 'notes' ? '#page > textarea' : '#page .contact');
    assert.equal(await p.page.getAttribute('#tab-more', 'aria-current'), 'page');
    await noOverflow(p.page, `${view} at 390 px`);
    await p.page.screenshot({ path: join(shots, `mail-${view}-ru-390.png`), fullPage: true });
    await axe(p.page, `${view} at 390 px`, { every: true });
  }
  assert.equal(await p.page.textContent('#page > h1'), 'Контакты');
  assert.deepEqual(p.problems, []);
  await p.page.close();
});

test('the setup card of a mailbox the server does not know turns into the mail once it is added', async () => {
  world.joinBox('dave', { register: false });
  const dave = await startUi('dave');
  // A browser of its own, whose clock the test runs.
  const own = await launchBrowser({ locale: 'en' });
  try {
    const page = await own.context.newPage();
    const problems = await watch(page, ['/api/', '/login']);
    await own.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: dave.origin });
    await page.clock.install();
    await page.goto(dave.link);
    await page.waitForSelector('#app.nobox #page .setup');
    assert.equal(await page.isHidden('#mlist'), true);
    assert.equal(await page.isHidden('#reader'), true);
    assert.equal(await page.isVisible('.sidebar'), false);
    assert.equal(await page.textContent('#page .setup h1'), 'This mailbox is not on the server yet');
    const keyPub = readFileSync(join(home('dave'), '.ulvane', 'key.pub'), 'utf8').trim();
    await page.click('#page .setup .btn.primary');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), keyPub);
    await page.screenshot({ path: join(shots, 'mail-setup-en.png') });
    await axe(page, 'setup card', { every: true });
    // Keys do nothing without a mailbox.
    await page.keyboard.press('?');
    assert.equal(await page.isVisible('#help-sheet'), false);

    world.addBox('dave');
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/mail?state=new') && r.status() === 200);
    await page.clock.runFor(30000);
    await answered;
    await page.waitForSelector('#app:not(.nobox) #list-empty:not([hidden])');
    assert.equal(await page.textContent('#list-empty h2'), 'Inbox is empty');
    assert.equal(await page.isHidden('#page'), true);
    // A new mailbox has no colleagues yet; the empty page offers writing.
    await page.click('.sidebar [data-view="contacts"]');
    await page.waitForSelector('#page .empty');
    assert.equal(await page.textContent('#page .empty h2'), 'No colleagues yet');
    await page.click('#page .empty .btn.primary');
    await page.waitForSelector('#compose-sheet[open]');
    assert.deepEqual(problems, []);
  } finally {
    await own.close();
    dave.stop();
  }
});

test('the setup card in Russian at 390 px', async () => {
  world.joinBox('fedor', { register: false });
  const fedor = await startUi('fedor');
  const p = await newPage({ lang: 'ru', width: 390, height: 844 });
  await p.page.goto(fedor.link);
  await p.page.waitForSelector('#page .setup');
  assert.equal(await p.page.textContent('#page .setup h1'), 'Вашего ящика ещё нет на сервере');
  await noOverflow(p.page, 'setup card at 390 px');
  await p.page.screenshot({ path: join(shots, 'mail-setup-ru-390.png') });
  assert.deepEqual(p.problems, []);
  await p.page.close();
  fedor.stop();
});

test('a long list is drawn whole in parts; the cursor and the focus reach past the first part', async () => {
  const total = 170;
  await send('bob', Array.from({ length: total }, (_, i) => ({ to: address('erin'), project: 'Bulk', subject: `Bulk ${i}` })));
  const erin = await startUi('erin');
  const p = await newPage();
  await p.page.goto(erin.link);
  await waitRows(p.page);
  await p.page.waitForFunction((n) => document.querySelectorAll('#rows .row').length === n, total);
  const ids = await p.page.$$eval('#rows .row', (n) => n.map((r) => r.getAttribute('data-id')));
  assert.equal(new Set(ids).size, total);
  // Newest first, in one order across the parts.
  assert.deepEqual(await p.page.$$eval('#rows .row .subject', (n) => n.slice(158, 161).map((x) => x.textContent)), ['Unread: Bulk 11', 'Unread: Bulk 10', 'Unread: Bulk 9']);
  // The keyboard cursor past the first part.
  await p.page.locator('body').click({ position: { x: 5, y: 5 } });
  for (let i = 0; i < 165; i++) await p.page.keyboard.press('j');
  assert.equal(await p.page.textContent('#rows .row.cur .subject'), 'Unread: Bulk 5');
  // Selecting a letter far down redraws the list; the focus stays on its box.
  const far = p.page.locator('#rows .row').nth(167).locator('input');
  await far.check();
  assert.equal(await p.page.evaluate(() => document.activeElement?.closest('.row')?.querySelector('.subject')?.textContent), 'Unread: Bulk 2');
  assert.equal(await p.page.textContent('#sel-count'), 'Selected: 1');
  await p.page.waitForFunction((n) => document.querySelectorAll('#rows .row').length === n, total);
  assert.deepEqual(p.problems, []);
  await p.page.close();
  erin.stop();
});

test('a lost connection shows the banner; a new run on the same port ends the old session', async () => {
  const p = await newPage();
  await p.page.goto(anna.origin + '/');
  await waitRows(p.page);
  anna.stop();
  await new Promise((resolve) => (anna.child.exitCode !== null || anna.child.signalCode ? resolve() : anna.child.once('exit', resolve)));
  await p.page.click('.sidebar [data-view="done"]');
  await p.page.waitForSelector('#net-banner:not([hidden])');
  assert.match(await p.page.textContent('#net-banner'), /^Lost connection to ulvane ui/);
  assert.equal(await p.page.textContent('#net-banner code'), 'ulvane ui');
  // The strip makes room for itself: it covers no control, wide or narrow,
  // and its command stays on one line.
  for (const width of [1280, 390]) {
    await p.page.setViewportSize({ width, height: 800 });
    await noneCovered(p.page, `lost connection at ${width} px`);
    await noOverflow(p.page, `lost connection at ${width} px`);
    assert.equal(await p.page.$eval('#net-banner code', (c) => c.getClientRects().length), 1);
    await p.page.screenshot({ path: join(shots, `mail-lost-${width}.png`) });
  }
  await p.page.setViewportSize({ width: 1280, height: 800 });
  const again = await startUi('anna');
  assert.equal(again.origin, anna.origin);
  await p.page.reload();
  await p.page.waitForSelector('#login:not([hidden])');
  assert.equal(await p.page.textContent('#login-title'), 'Sign-in needed');
  assert.equal(await p.page.textContent('#login-msg'), 'The session has ended. Run ulvane ui again.');
  // The new link opened in the same tab changes only the fragment: it signs in.
  await p.page.goto(again.link);
  await waitRows(p.page);
  assert.equal(new URL(p.page.url()).hash, '');
  assert.equal(await p.page.isHidden('#login'), true);
  await p.page.close();
});

// A mail server whose clock is wrong (clock_server): it refuses every
// request's time. Resolves with its origin, a way to set its answers' Date
// (seconds from the real clock, or "none") and a stop.
async function startClockServer() {
  const child = spawn(CLOCK_SERVER, [world.pki.fullchainPath, world.pki.leafKeyPath], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const { value: first } = await lines.next();
  const port = Number(/^port (\d+)$/.exec(first ?? '')?.[1]);
  assert.ok(port, `clock_server said ${first}`);
  return {
    origin: `https://127.0.0.1:${port}`,
    async date(offset) {
      child.stdin.write(`${offset}\n`);
      assert.equal((await lines.next()).value, 'set');
    },
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await once(child, 'exit');
    },
  };
}

test('a mail server whose clock is wrong: the error shows both clocks and the gap; undated, the plain text', async () => {
  world.joinBox('ivan', { register: false });
  const wrong = await startClockServer();
  const ivan = await startUi('ivan', { server: wrong.origin });
  // A browser of its own on Moscow time.
  const own = await launchBrowser({ timezoneId: 'Europe/Moscow' });
  try {
    // The server's clock 7 min 12 s behind. Each time carries its date too
    // when the two fall on different days (here three hours ahead, from
    // 21:00 UTC on).
    await wrong.date(-432);
    const texts = {
      en: /^This computer's clock and the mail server's differ by 7\u00a0min (\d+)\u00a0s \(here (?:\d{4}\u2011\d\d\u2011\d\d\u00a0)?(\d\d):(\d\d):(\d\d)\u00a0UTC\+3, server (?:\d{4}\u2011\d\d\u2011\d\d\u00a0)?(\d\d):(\d\d):(\d\d)\u00a0UTC\)\. One of them is wrong: check the time here, or tell the server's administrator\.$/,
      ru: /^Часы этого компьютера и сервера почты расходятся на 7\u00a0мин (\d+)\u00a0с \(здесь (?:\d{4}\u2011\d\d\u2011\d\d\u00a0)?(\d\d):(\d\d):(\d\d)\u00a0UTC\+3, на сервере (?:\d{4}\u2011\d\d\u2011\d\d\u00a0)?(\d\d):(\d\d):(\d\d)\u00a0UTC\)\. Одни из них неверны: проверьте время здесь или сообщите администратору сервера\.$/,
    };
    // The link signs in once; the later pages share its session.
    let url = ivan.link;
    for (const [lang, width, height] of [['en', 1280, 800], ['ru', 1280, 800], ['en', 390, 844], ['ru', 390, 844]]) {
      const p = await openPage(own.context, ['/api/', '/login'], { lang, width, height });
      await p.page.goto(url);
      url = ivan.origin + '/';
      const text = await p.page.locator('.toast.err .toast-msg').textContent();
      const m = texts[lang].exec(text);
      assert.ok(m, text);
      // The gap is no less than the server's 432 s (the answer took its
      // time), and it is the distance of the two times shown, here being
      // three hours ahead by its zone.
      const [seconds, hh, mm, ss, sh, sm, sss] = m.slice(1).map(Number);
      assert.ok(seconds >= 12 && seconds < 60, text);
      const apart = hh * 3600 + mm * 60 + ss - 3 * 3600 - (sh * 3600 + sm * 60 + sss);
      assert.equal(((apart % 86400) + 86400) % 86400, 7 * 60 + seconds, text);
      await axe(p.page, `clock ${lang} ${width}`);
      await noOverflow(p.page, `clock ${lang} at ${width} px`);
      await p.page.screenshot({ path: join(shots, `mail-clock-${lang}-${width}.png`) });
      await p.page.close();
      assert.deepEqual(p.problems, []);
    }

    // The long text stays about as long as reading it takes (60 ms a
    // character, some 12 s), not the usual 4 s. The page's clock stands
    // still from just after loading; the error comes at most a moment before.
    const p = await openPage(own.context, ['/api/', '/login']);
    await p.page.clock.install();
    await p.page.goto(url);
    await p.page.clock.pauseAt(Date.now() + 1000);
    const text = await p.page.locator('.toast.err .toast-msg').textContent();
    await p.page.clock.runFor(text.length * 60 - 2000);
    assert.equal(await p.page.locator('.toast.err').count(), 1);
    await p.page.clock.runFor(4000);
    assert.equal(await p.page.locator('.toast').count(), 0);
    await p.page.close();
    assert.deepEqual(p.problems, []);

    // An answer without a date: the plain text.
    await wrong.date('none');
    for (const [lang, want] of [
      ['en', 'The clock on your computer is wrong. Check the time.'],
      ['ru', 'Часы на вашем компьютере неверны. Проверьте время.'],
    ]) {
      const q = await openPage(own.context, ['/api/', '/login'], { lang });
      await q.page.goto(url);
      assert.equal(await q.page.locator('.toast.err .toast-msg').textContent(), want);
      await q.page.close();
      assert.deepEqual(q.problems, []);
    }
  } finally {
    await own.close();
    ivan.stop();
    await wrong.stop();
  }
});
