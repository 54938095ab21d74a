// The server's admin page in Chromium against a real `ulvane serve --admins`
// on loopback over our post-quantum TLS: mailboxes made by `ulvane join` in
// homes of their own and registered with `ulvane user add`, letters sent
// through `ulvane mcp`, sign-in links made by `ulvane admin`. The server runs
// as ulvane-test-hooks, whose clock a test moves ahead through a file.
// Screenshots go to $SCREENSHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { MailWorld, run } from './mail_world.mjs';
import { axe, launchBrowser, noOverflow, openPage } from './support.mjs';

const ULVANE = process.env.ULVANE;
const HOOKS = process.env.ULVANE_TEST_HOOKS;
assert.ok(ULVANE && HOOKS, 'ULVANE and ULVANE_TEST_HOOKS must name the executables');
const shots = process.env.SCREENSHOTS || join(tmpdir(), 'ulvane-screenshots');
mkdirSync(shots, { recursive: true });

const ADMIN_PATHS = ['/admin/login', '/admin/logout', '/admin/backup', '/admin/api/'];
const MB = 1048576;

let world;
let dir;
let pki;
let origin;
let browser;
let clockFile;
let version;
const fingerprints = {};

const address = (name) => world.address(name);
const keyPub = (name) => world.keyPub(name);
const env = (name) => world.env(name);

// `ulvane join` in the box's own home; with register, `ulvane user add`.
function joinBox(name, register = true) {
  fingerprints[name] = world.joinBox(name, { register });
}

// A fresh sign-in link of the box, made by `ulvane admin --print`.
function link(name) {
  const out = run(ULVANE, ['admin', '--print', '--server', origin, '--ca', pki.caPath], { env: env(name) });
  const line = out.split('\n').find((l) => l.startsWith(origin + '/admin#'));
  assert.ok(line, out);
  return line;
}

// Moves the server's clock this many seconds ahead of the real one.
const setClock = (seconds) => writeFileSync(clockFile, String(seconds));

// Sends letters of 2 000 bytes from one box to another.
const sendLetters = (from, to, count) =>
  world.send(from, Array.from({ length: count }, (_, i) => ({ to: address(to), project: 'Tests', subject: `Letter ${i + 1}`, body: 'x'.repeat(2000) })));

before(async () => {
  // The server's clock file lives outside the world's folder, which exists
  // only once the server runs.
  clockFile = join(mkdtempSync(join(tmpdir(), 'ulvane-admin-clock-')), 'clock');
  setClock(0);
  world = await MailWorld.start({
    ulvane: ULVANE,
    serveBin: HOOKS,
    serveArgs: ['--admins', 'anna@example.org', '--box-letters', '5'],
    serveEnv: { ULVANE_TEST_CLOCK_FILE: clockFile },
    prefix: 'ulvane-admin-page-',
  });
  ({ dir, pki, origin } = world);
  // anna administers; frank is registered but no administrator; erin has a
  // key the page adds.
  for (const name of ['anna', 'bob', 'carol', 'dave', 'frank']) joinBox(name);
  joinBox('erin', false);
  version = run(ULVANE, ['version']).trim().replace(/^ulvane /, '');

  // bob's box full (5 of 5 letters), carol's at 80 % (4 of 5), dave's empty.
  await sendLetters('anna', 'bob', 5);
  await sendLetters('anna', 'carol', 4);

  // Chromium trusts the test CA's key, which the server sends after the leaf.
  const caSpki = new X509Certificate(pki.caCert).publicKey.export({ type: 'spki', format: 'der' });
  const spkiHash = createHash('sha256').update(caSpki).digest('base64');
  browser = await launchBrowser({
    args: [`--ignore-certificate-errors-spki-list=${spkiHash}`, '--host-resolver-rules=MAP localhost 127.0.0.1'],
  });
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
});

after(async () => {
  await browser?.close();
  world?.stop();
  rmSync(dirname(clockFile), { recursive: true, force: true });
});

// A new page in the language and width given, recording what it must never
// show and the admin requests it makes.
async function newPage({ init, ...size } = {}) {
  const { page, problems } = await openPage(browser.context, ADMIN_PATHS, size);
  const requests = [];
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith('/admin/')) requests.push({ method: r.method(), path, body: r.postData() ?? null, headers: r.headers() });
  });
  if (init) await init(page);
  return { page, problems, requests };
}

// Signs in with a fresh link of the box; resolves once the mailboxes show.
async function signIn(p, name = 'anna') {
  const response = await p.page.goto(link(name));
  try {
    await p.page.waitForSelector('#app:not([hidden]) #boxes .box-card', { timeout: 10000 });
  } catch (e) {
    const why = await p.page.evaluate(() => [document.getElementById('login-title').textContent, document.getElementById('login-msg').textContent, document.getElementById('notice').textContent]);
    throw new Error(`not signed in: ${why.join(' | ')}; ${p.problems.join('; ')}`, { cause: e });
  }
  await p.page.waitForSelector('#cards .stat', { state: 'attached' });
  return response;
}

// Changes the server's answers to requests matching the URL pattern inside
// the browser, which alone speaks the server's TLS: change gets and returns
// {status, headers: [{name, value}], body: Buffer}. Resolves with a function
// that stops it.
async function alter(page, urlPattern, change) {
  const cdp = await page.context().newCDPSession(page);
  cdp.on('Fetch.requestPaused', async (e) => {
    const got = await cdp.send('Fetch.getResponseBody', { requestId: e.requestId });
    const out = change({
      status: e.responseStatusCode,
      headers: e.responseHeaders,
      body: Buffer.from(got.body, got.base64Encoded ? 'base64' : 'utf8'),
    });
    await cdp.send('Fetch.fulfillRequest', {
      requestId: e.requestId,
      responseCode: out.status,
      responseHeaders: out.headers,
      body: out.body.toString('base64'),
    });
  });
  await cdp.send('Fetch.enable', { patterns: [{ urlPattern, requestStage: 'Response' }] });
  return async () => {
    await cdp.send('Fetch.disable');
    await cdp.detach();
  };
}

// Holds the answers to requests matching the URL pattern, as a server busy
// before its first byte would: resolves with { paused, release }, paused
// resolving once an answer is held, release letting every held one go.
async function hold(page, urlPattern) {
  const cdp = await page.context().newCDPSession(page);
  const held = [];
  /** @type {() => void} */
  let onPause = () => {};
  const paused = new Promise((resolve) => { onPause = () => resolve(undefined); });
  cdp.on('Fetch.requestPaused', (e) => {
    held.push(e.requestId);
    onPause();
  });
  await cdp.send('Fetch.enable', { patterns: [{ urlPattern, requestStage: 'Response' }] });
  return {
    paused,
    release: async () => {
      for (const requestId of held) await cdp.send('Fetch.continueRequest', { requestId });
      await cdp.send('Fetch.disable');
      await cdp.detach();
    },
  };
}

// Makes requests matching the URL pattern fail as if the server were gone;
// resolves with a function that stops it.
async function unreachable(page, urlPattern) {
  const cdp = await page.context().newCDPSession(page);
  cdp.on('Fetch.requestPaused', (e) => cdp.send('Fetch.failRequest', { requestId: e.requestId, errorReason: 'ConnectionRefused' }));
  await cdp.send('Fetch.enable', { patterns: [{ urlPattern, requestStage: 'Request' }] });
  return async () => {
    await cdp.send('Fetch.disable');
    await cdp.detach();
  };
}

async function done({ page, problems }) {
  await page.close();
  assert.deepEqual(problems, []);
}

async function shot(page, name) {
  await page.screenshot({ path: join(shots, `admin-page-${name}.png`) });
}

const text = (page, selector) => page.locator(selector).evaluate((e) => e.textContent);
const visible = (page, selector) => page.locator(selector).isVisible();

// The card of a box by address.
const card = (page, name) => page.locator('.box-card', { has: page.locator('h2', { hasText: address(name) }) });

// What a mailbox card shows: badge, delete button, and per meter its text,
// classes, bar width and ARIA values.
function readCard(page, name) {
  return card(page, name).evaluate((c) => ({
    badge: c.querySelector('.badge')?.textContent ?? null,
    del: !!c.querySelector('.btn.danger'),
    small: c.querySelector('.box-head .small').textContent,
    meters: [...c.querySelectorAll('.meter')].map((m) => ({
      label: m.getAttribute('aria-label'),
      text: m.previousElementSibling.lastElementChild.textContent,
      cls: m.className,
      p: m.querySelector('.bar').style.getPropertyValue('--p'),
      aria: [m.getAttribute('role'), m.getAttribute('aria-valuemin'), m.getAttribute('aria-valuemax'), m.getAttribute('aria-valuenow')],
    })),
  }));
}

test('a fresh link signs in; the list shows the meters at 0, 80 and 100 %', async () => {
  const p = await newPage();
  const { page } = p;
  const response = await signIn(p);
  // The page comes with the content policy the script lives within.
  const headers = response.headers();
  assert.match(headers['content-security-policy'], /script-src 'self'; style-src 'self'/);
  assert.equal(headers['cache-control'], 'no-store');
  assert.equal(headers['content-type'], 'text/html; charset=utf-8');
  assert.equal((await response.securityDetails())?.protocol, 'TLS 1.3');
  // The link is used once and stays out of the address bar; the session is
  // a cookie the script cannot read.
  assert.equal(page.url(), origin + '/admin');
  const [cookie] = await browser.context.cookies(origin);
  assert.deepEqual([cookie.name, cookie.path, cookie.secure, cookie.httpOnly, cookie.sameSite], ['__Host-sid', '/', true, true, 'Strict']);
  assert.ok(Math.abs(cookie.expires - Date.now() / 1000 - 3600) < 60, String(cookie.expires));
  assert.equal(await page.evaluate(() => document.cookie), '');
  const login = p.requests.find((r) => r.path === '/admin/login');
  assert.equal(login.method, 'POST');
  assert.equal(login.body, null);
  assert.equal(login.headers['ulvane-address'], address('anna'));
  assert.equal(login.headers['ulvane-body-sha256'], 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  for (const h of ['ulvane-time', 'ulvane-nonce', 'ulvane-sig-mldsa', 'ulvane-sig-ed25519']) assert.ok(login.headers[h], h);

  assert.equal(await text(page, '#me'), address('anna'));
  assert.equal(await visible(page, '#login'), false);
  assert.deepEqual(
    await page.locator('#boxes .box-card h2').evaluateAll((hs) => hs.map((h) => h.firstChild.textContent)),
    ['anna', 'bob', 'carol', 'dave', 'frank'].map(address),
  );

  const anna = await readCard(page, 'anna');
  assert.equal(anna.badge, 'Administrator');
  assert.equal(anna.del, false); // an administrator's box cannot be deleted
  assert.match(anna.small, new RegExp(`^Fingerprint: ${fingerprints.anna} · \\w{3} \\d+, \\d{4}$`));

  const bob = await readCard(page, 'bob');
  assert.equal(bob.badge, null);
  assert.equal(bob.del, true);
  assert.deepEqual(bob.meters[1], {
    label: 'Letters', text: '5 / 5', cls: 'meter full', p: '100.0%', aria: ['meter', '0', '5', '5'],
  });
  assert.match(bob.meters[0].text, /^\d+(\.\d)? KB \/ 100 MB$/);
  assert.equal(bob.meters[0].cls, 'meter');
  const carol = await readCard(page, 'carol');
  assert.deepEqual(carol.meters[1], {
    label: 'Letters', text: '4 / 5', cls: 'meter warn', p: '80.0%', aria: ['meter', '0', '5', '4'],
  });
  const dave = await readCard(page, 'dave');
  assert.deepEqual(dave.meters, [
    { label: 'Used', text: '0 B / 100 MB', cls: 'meter', p: '0.0%', aria: ['meter', '0', String(100 * MB), '0'] },
    { label: 'Letters', text: '0 / 5', cls: 'meter', p: '0.0%', aria: ['meter', '0', '5', '0'] },
  ]);
  // Amber and red bars, as wide as their share.
  const bars = await page.evaluate(() =>
    [...document.querySelectorAll('.meter')].map((m) => {
      const bar = m.querySelector('.bar');
      return [m.className, Math.round((100 * bar.getBoundingClientRect().width) / m.getBoundingClientRect().width), getComputedStyle(bar).backgroundColor];
    }),
  );
  const colour = (cls) => new Set(bars.filter((b) => b[0] === cls && b[1] > 0).map((b) => b[2]));
  assert.equal(colour('meter full').size, 1);
  assert.equal(colour('meter warn').size, 1);
  assert.notDeepEqual([...colour('meter full')], [...colour('meter warn')]);
  assert.ok(bars.some((b) => b[0] === 'meter warn' && b[1] === 80));

  assert.equal(await text(page, '#attention'), `Need attention: ${address('bob')} (100%), ${address('carol')} (80%)`);
  assert.equal(await visible(page, '#welcome'), false);
  assert.equal(await visible(page, '#boxes-empty'), false);
  assert.equal(await visible(page, '#notice'), false);
  await axe(page, 'mailboxes');
  await done(p);
});

test('adding a box from its key.pub line shows its fingerprint; refusals show in the dialog', async () => {
  const p = await newPage();
  const { page } = p;
  await signIn(p);
  await page.click('#add-open');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'add-text');
  assert.match(await page.getAttribute('#add-text', 'placeholder'), /^ulvane-pub-1:… name@example\.org$/);
  await axe(page, 'add dialog');

  // No key line at all (refused on the page, nothing sent), not a key,
  // another server, then the right line.
  for (const [line, want] of [
    ['hello world', /^This is not the line from key\.pub\. Ask for the key\.pub file that ulvane join made\.$/],
    ['ulvane-pub-1:AAAA ' + address('erin'), /^This is not an ulvane public key\.$|^The request was not understood/],
    [readFileSync(keyPub('erin'), 'utf8').replace('@example.org', '@other.org'), /^The address is not on this server\.$/],
  ]) {
    const sent = p.requests.length;
    await page.fill('#add-text', line);
    await page.click('#add-submit');
    await page.waitForSelector('#add-err:not([hidden])');
    assert.match(await text(page, '#add-err'), want);
    assert.equal(await page.isEnabled('#add-submit'), true);
    if (line === 'hello world') {
      assert.equal(p.requests.length, sent, 'a text without a key line was sent');
      await shot(page, 'add-not-key-en-1280');
    }
  }
  const line = readFileSync(keyPub('erin'), 'utf8');
  await page.fill('#add-text', line);
  await page.click('#add-submit');
  await page.waitForSelector('#done-sheet[open]');
  assert.equal(await visible(page, '#add-sheet'), false);
  assert.deepEqual(JSON.parse(p.requests.findLast((r) => r.method === 'POST' && r.path === '/admin/api/boxes').body), { request: line });
  assert.equal(await text(page, '#done-addr'), address('erin'));
  assert.equal(await text(page, '#done-fp'), fingerprints.erin);
  assert.equal(await text(page, '#done-cmd'), 'ulvane ui');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'done-ok');
  await card(page, 'erin').waitFor();
  await axe(page, 'added dialog');
  await shot(page, 'added-en-1280');
  // The copy button copies the command and says so.
  await page.click('#done-copy');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ulvane ui');
  assert.equal(await text(page, '#done-copy'), 'Copied');
  await page.click('#done-ok');
  assert.equal(await visible(page, '#done-sheet'), false);

  // The same line again: the box exists.
  await page.click('#add-open');
  assert.equal(await page.inputValue('#add-text'), '');
  assert.equal(await visible(page, '#add-err'), false);
  await page.fill('#add-text', line);
  await page.click('#add-submit');
  await page.waitForSelector('#add-err:not([hidden])');
  assert.equal(await text(page, '#add-err'), 'This mailbox or key already exists.');
  await shot(page, 'add-error-en-1280');
  await page.keyboard.press('Escape');
  await done(p);
});

test('limits: 0.5 MB and 2.5 letters are sent as 524288 and 3, 0 is refused on the page, reset clears them', async () => {
  const p = await newPage();
  const { page } = p;
  await signIn(p);
  const dave = card(page, 'dave');
  await dave.getByRole('button', { name: 'Limits' }).click();
  const panel = dave.locator('form.limits');
  assert.equal(await panel.isVisible(), true);
  assert.equal(await dave.getByRole('button', { name: 'Limits' }).getAttribute('aria-expanded'), 'true');
  assert.equal(await panel.locator('p.small').textContent(), 'Empty: server default. Server maximum: 100 MB and 5 letters.');
  const [mbField, lettersField] = [panel.locator('input').nth(0), panel.locator('input').nth(1)];
  assert.deepEqual(
    await panel.locator('input').evaluateAll((fs) => fs.map((f) => [f.type, f.min, f.max, f.step, f.placeholder, f.value])),
    [['number', '0.01', '100', 'any', '100', ''], ['number', '1', '5', '1', '5', '']],
  );
  await axe(page, 'limits panel');

  const patches = () => p.requests.filter((r) => r.method === 'PATCH');
  // 0 letters: refused here, no request.
  await mbField.fill('0.5');
  await lettersField.fill('0');
  await panel.getByRole('button', { name: 'Save' }).click();
  const err = panel.locator('.err-line');
  assert.equal(await err.textContent(), 'Allowed: up to 100 MB and from 1 to 5 letters.');
  assert.equal(await err.isVisible(), true);
  assert.equal(await lettersField.getAttribute('aria-invalid'), 'true');
  assert.equal(await mbField.getAttribute('aria-invalid'), 'false');
  assert.equal(patches().length, 0);
  await shot(page, 'limits-error-en-1280');
  // More than the server's maximum is refused too, and so is what the
  // browser cannot read as a number.
  await mbField.fill('101');
  await lettersField.fill('');
  await panel.getByRole('button', { name: 'Save' }).click();
  assert.equal(await mbField.getAttribute('aria-invalid'), 'true');
  assert.equal(await lettersField.getAttribute('aria-invalid'), 'false');
  await mbField.fill('');
  await mbField.focus();
  await page.keyboard.type('1e');
  await panel.getByRole('button', { name: 'Save' }).click();
  assert.equal(await mbField.getAttribute('aria-invalid'), 'true');
  assert.equal(await err.textContent(), 'Allowed: up to 100 MB and from 1 to 5 letters.');
  assert.equal(patches().length, 0);

  await mbField.fill('0.5');
  await lettersField.fill('2.5');
  await panel.getByRole('button', { name: 'Save' }).click();
  await page.locator('.toast', { hasText: 'Limits saved' }).waitFor();
  assert.equal(patches().length, 1);
  assert.equal(patches()[0].path, '/admin/api/boxes/dave%40example.org');
  assert.equal(patches()[0].headers['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(patches()[0].body), { max_bytes: 524288, max_letters: 3 });
  // The list is drawn again with the box's own limits.
  await page.waitForFunction(() => [...document.querySelectorAll('.box-card')].some((c) => c.textContent.includes('0 / 3')));
  const after = await readCard(page, 'dave');
  assert.deepEqual(after.meters.map((m) => [m.text, m.aria[2]]), [['0 B / 512 KB', '524288'], ['0 / 3', '3']]);
  const listed = await page.evaluate(async () => (await (await UV.api('GET', '/admin/api/boxes')).json()).boxes.find((b) => b.address.startsWith('dave@')));
  assert.deepEqual([listed.max_bytes, listed.max_letters, listed.limit_bytes, listed.limit_letters], [524288, 3, 524288, 3]);

  // Opened again, the panel shows the box's own limits.
  await dave.getByRole('button', { name: 'Limits' }).click();
  assert.deepEqual(await panel.locator('input').evaluateAll((fs) => fs.map((f) => [f.placeholder, f.value])), [['0.5', '0.5'], ['3', '3']]);
  // Server default: both null, the row is gone.
  await panel.getByRole('button', { name: 'Server default' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('.box-card')].some((c) => c.textContent.includes('0 / 5') && c.textContent.includes('dave@')));
  assert.deepEqual(JSON.parse(patches()[1].body), { max_bytes: null, max_letters: null });
  // Empty fields send null too.
  await dave.getByRole('button', { name: 'Limits' }).click();
  await panel.getByRole('button', { name: 'Save' }).click();
  for (let i = 0; i < 250 && patches().length < 3; i++) await sleep(20);
  assert.deepEqual(JSON.parse(patches()[2].body), { max_bytes: null, max_letters: null });
  await done(p);
});

test('deleting a box needs its address typed; the request carries it trimmed', async () => {
  const p = await newPage();
  const { page } = p;
  await signIn(p);
  await card(page, 'dave').getByRole('button', { name: 'Delete' }).click();
  await page.waitForSelector('#del-sheet[open]');
  assert.equal(await text(page, '#del-addr'), address('dave'));
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'del-input');
  assert.equal(await page.isDisabled('#del-submit'), true);
  await page.fill('#del-input', 'dave@example.or');
  assert.equal(await page.isDisabled('#del-submit'), true);
  await page.fill('#del-input', '  DAVE@Example.ORG  ');
  assert.equal(await page.isEnabled('#del-submit'), true);
  await axe(page, 'delete dialog');
  await shot(page, 'delete-en-1280');
  const stateLoads = () => p.requests.filter((r) => r.path === '/admin/api/state').length;
  const before = stateLoads();
  await page.click('#del-submit');
  await page.waitForSelector('#del-sheet', { state: 'hidden' });
  const del = p.requests.find((r) => r.method === 'DELETE');
  assert.equal(del.path, '/admin/api/boxes/dave%40example.org');
  assert.deepEqual(JSON.parse(del.body), { confirm: 'DAVE@Example.ORG' });
  await card(page, 'dave').waitFor({ state: 'detached' });
  for (let i = 0; i < 100 && stateLoads() === before; i++) await sleep(20);
  assert.equal(stateLoads(), before + 1); // the server state is loaded again

  // A box deleted elsewhere meanwhile: the refusal shows in the dialog.
  await card(page, 'erin').getByRole('button', { name: 'Delete' }).click();
  await page.evaluate((a) => UV.api('DELETE', '/admin/api/boxes/' + encodeURIComponent(a), { confirm: a }), address('erin'));
  await page.fill('#del-input', address('erin'));
  await page.click('#del-submit');
  await page.waitForSelector('#del-err:not([hidden])');
  assert.equal(await text(page, '#del-err'), 'Not found: the list may be out of date.');
  assert.equal(await visible(page, '#del-sheet'), true);
  assert.equal(await page.isEnabled('#del-submit'), true);
  await page.keyboard.press('Escape');
  await done(p);
});

test('a server that cannot be reached: the dialog\'s error line or the notice says so', async () => {
  const p = await newPage();
  const { page } = p;
  await signIn(p);
  const stop = await unreachable(page, '*/admin/*');
  try {
    await page.click('#add-open');
    await page.fill('#add-text', readFileSync(keyPub('erin'), 'utf8'));
    await page.click('#add-submit');
    await page.waitForSelector('#add-err:not([hidden])');
    assert.equal(await text(page, '#add-err'), 'The server is not reachable.');
    assert.equal(await visible(page, '#add-sheet'), true);
    await page.keyboard.press('Escape');
    await page.click('.nav-item[data-view=server]');
    await page.waitForSelector('#notice:not([hidden])');
    assert.equal(await text(page, '#notice'), 'The server is not reachable.');
    assert.equal(await visible(page, '#app'), true);
  } finally {
    await stop();
  }
  // The next navigation clears it.
  await page.click('.nav-item[data-view=boxes]');
  assert.equal(await visible(page, '#notice'), false);
  await done(p);
});

test('server cards: version, uptime, database, counts and certificate; the display rules', async () => {
  const p = await newPage();
  const { page } = p;
  await signIn(p);
  await page.click('.nav-item[data-view=server]');
  assert.equal(await page.getAttribute('.nav-item[data-view=server]', 'aria-current'), 'page');
  assert.equal(await page.getAttribute('.nav-item[data-view=boxes]', 'aria-current'), null);
  assert.equal(await visible(page, '#v-boxes'), false);
  assert.equal(await visible(page, '#v-server'), true);
  const cards = () => page.locator('#cards .stat').evaluateAll((cs) =>
    cs.map((c) => [c.querySelector('.label').textContent, c.querySelector('.value').textContent, c.querySelector('.value').className, c.querySelector('.value').title]));
  const got = await cards();
  const listed = await page.evaluate(async () => (await (await UV.api('GET', '/admin/api/boxes')).json()).boxes.length);
  const notAfter = Math.floor(Date.parse(new X509Certificate(pki.leafCert).validTo) / 1000);
  const certDate = await page.evaluate((s) => UV.date(s), notAfter);
  assert.deepEqual(got.map((c) => c[0]), ['Version', 'Uptime', 'Database size', 'Free disk space', 'Mailboxes', 'Letters', 'Certificate valid until']);
  assert.deepEqual(got[0], ['Version', version, 'value', version]);
  assert.match(got[1][1], /^\d+ min$/); // started moments ago
  assert.match(got[2][1], /^\d+(\.\d)? (KB|MB)$/);
  assert.match(got[3][1], /^\d+(\.\d)? (KB|MB|GB|TB)$/);
  assert.equal(got[4][1], String(listed));
  assert.equal(got[5][1], '9');
  assert.equal(got[6][1], certDate);
  assert.equal(await visible(page, '#db-moved'), false);
  assert.equal(await visible(page, '#disk-low'), false);
  await axe(page, 'server');

  // The display rules, on the real server's state with single fields changed.
  const cases = [
    [{ version: 'v1.2.3-5-gabc1234-dirty', uptime: 90061, cert_not_after: 0 },
      [['v1.2.3', 'value', 'v1.2.3-5-gabc1234-dirty'], ['1 d 1 h 1 min', 'value', '1 d 1 h 1 min'], ['unknown', 'value', 'unknown']]],
    [{ version: '', uptime: 172800 + 300 }, [['unknown', 'value', 'unknown'], ['2 d 0 h 5 min', 'value', '2 d 0 h 5 min']]],
    [{ version: 'build-2026-12-17-nightly', uptime: 59 }, [['build-2026-12-17-nightly', 'value long', 'build-2026-12-17-nightly'], ['0 min', 'value', '0 min']]],
    [{ version: '1.2.3-rc1', uptime: 3 * 3600 + 120 }, [['1.2.3', 'value', '1.2.3-rc1'], ['3 h 2 min', 'value', '3 h 2 min']]],
  ];
  for (const [change, want] of cases) {
    const stop = await alter(page, '*/admin/api/state', (answer) => ({
      ...answer,
      body: Buffer.from(JSON.stringify({ ...JSON.parse(answer.body), ...change })),
    }));
    await page.click('.nav-item[data-view=boxes]');
    await page.click('.nav-item[data-view=server]');
    await page.waitForFunction((v) => document.querySelector('#cards .stat .value')?.title === v, want[0][2]);
    const shown = await cards();
    assert.deepEqual(shown.slice(0, 2).map((c) => c.slice(1)), want.slice(0, 2));
    if (want[2]) assert.deepEqual(shown[6].slice(1), want[2]);
    await stop();
  }

  // A database removed under the server, and a disk nearly full.
  const stop = await alter(page, '*/admin/api/state', (answer) => ({
    ...answer,
    body: Buffer.from(JSON.stringify({ ...JSON.parse(answer.body), db_moved: true, disk_free: 5 * 1024 * 1024 })),
  }));
  await page.click('.nav-item[data-view=boxes]');
  await page.click('.nav-item[data-view=server]');
  await page.waitForSelector('#db-moved:not([hidden])');
  assert.equal(await text(page, '#db-moved'), 'The database file was removed or replaced while the server was running: the server refuses every change until it is restarted on the right file.');
  const five = await page.evaluate(() => UV.bytes(5 * 1024 * 1024));
  assert.equal(await text(page, '#disk-low'), `The disk holding the database is nearly full (${five} left): once it is full, letters can be neither stored nor deleted. Free some space on it.`);
  assert.equal((await cards())[3][1], five);
  await axe(page, 'server faults');
  await shot(page, 'server-faults-en-1280');
  await stop();
  await done(p);
});

test('backup: the page says the copy is being prepared; the file is saved under its name; without a name as ulvane.db; an old sign-in must renew', async () => {
  const p = await newPage();
  const { page } = p;
  await signIn(p);
  await page.click('.nav-item[data-view=backup]');
  await axe(page, 'backup');
  assert.equal(await visible(page, '#backup-progress'), false);
  const today = new Date().toISOString().slice(0, 10).replaceAll('-', '');
  // Until the first byte comes the page says what is going on.
  const held = await hold(page, '*/admin/backup');
  const downloaded = page.waitForEvent('download');
  await page.click('#backup-btn');
  await held.paused;
  assert.equal(await text(page, '#backup-status'), 'Preparing the copy… A large database takes a while.');
  assert.equal(await visible(page, '#backup-bar'), true);
  assert.equal(await page.isEnabled('#backup-btn'), false);
  await axe(page, 'backup preparing');
  await held.release();
  const download = await downloaded;
  await page.waitForSelector('#backup-progress', { state: 'hidden' });
  assert.equal(download.suggestedFilename(), `ulvane-${today}.db`);
  const saved = join(dir, 'saved.db');
  await download.saveAs(saved);
  const bytes = readFileSync(saved);
  assert.equal(bytes.subarray(0, 16).toString('latin1'), 'SQLite format 3\0');
  const toast = page.locator('.toast');
  await toast.waitFor();
  const size = await page.evaluate((n) => UV.bytes(n), bytes.length);
  assert.equal(await toast.textContent(), `Backup saved: ulvane-${today}.db (${size})`);
  assert.equal(await page.isEnabled('#backup-btn'), true);
  const sent = p.requests.find((r) => r.path === '/admin/backup');
  assert.equal(sent.body, '{}');

  // An answer without a file name in Content-Disposition.
  const stop = await alter(page, '*/admin/backup', (answer) => ({
    ...answer,
    headers: answer.headers.filter((h) => h.name.toLowerCase() !== 'content-disposition'),
  }));
  const [unnamed] = await Promise.all([page.waitForEvent('download'), page.click('#backup-btn')]);
  assert.equal(unnamed.suggestedFilename(), 'ulvane.db');
  await stop();

  // A sign-in more than 5 minutes old: the notice asks for a new one.
  setClock(301);
  try {
    await page.click('#backup-btn');
    await page.waitForSelector('#notice:not([hidden])');
    assert.equal(await text(page, '#notice'), 'A backup needs a fresh sign-in (under 5 minutes). Run ulvane admin again.');
    assert.equal(await page.locator('#notice code').textContent(), 'ulvane admin');
    assert.equal(await page.isEnabled('#backup-btn'), true);
    await shot(page, 'backup-reauth-en-1280');
    // Navigation clears the notice.
    await page.click('.nav-item[data-view=backup]');
    assert.equal(await visible(page, '#notice'), false);
  } finally {
    setClock(0);
  }
  await done(p);
});

test('dead, malformed, replayed and refused links show the dead-link screen', async () => {
  const used = link('anna');
  const first = await newPage();
  await first.page.goto(used);
  await first.page.waitForSelector('#app:not([hidden])');
  await done(first);
  // Without a session in this browser.
  const signedIn = await browser.context.cookies();
  await browser.context.clearCookies();

  const fields = used.split('#')[1].split('~');
  const cases = [
    ['four fields', fields.slice(0, 4).join('~'), false],
    ['a plus sign', [fields[0], fields[1], fields[2], fields[3] + '+', fields[4]].join('~'), false],
    ['an equals sign', [...fields.slice(0, 4), fields[4] + '='].join('~'), false],
    ['replayed', fields.join('~'), true],
    ['not an administrator', link('frank').split('#')[1], true],
  ];
  for (const [what, fragment, asks] of cases) {
    const p = await newPage();
    await p.page.goto(`${origin}/admin#${fragment}`);
    await p.page.waitForSelector('#login:not([hidden])');
    await p.page.waitForFunction(() => document.getElementById('login-title').textContent !== UV.t('login_title'));
    assert.equal(await text(p.page, '#login-title'), 'The link no longer works', what);
    assert.equal(await text(p.page, '#login-msg'), 'It is out of date, already used, or this mailbox is not an administrator. Create a new link:', what);
    assert.equal(await p.page.getAttribute('#login-msg', 'class'), 'muted', what);
    assert.equal(await text(p.page, '#login-cmd'), 'ulvane admin', what);
    assert.equal(await visible(p.page, '#app'), false, what);
    assert.equal(p.page.url(), origin + '/admin', what);
    assert.equal(p.requests.some((r) => r.path === '/admin/login'), asks, what);
    if (what === 'replayed') {
      await axe(p.page, 'dead link');
      await shot(p.page, 'dead-link-en-1280');
      await p.page.click('#copy-login');
      assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), 'ulvane admin');
    }
    await done(p);
  }
  // With the session still held, the used link goes on to the signed-in page.
  await browser.context.addCookies(signedIn);
  const again = await newPage();
  await again.page.goto(used);
  await again.page.waitForSelector('#app:not([hidden])');
  assert.equal(await visible(again.page, '#login'), false);
  assert.equal(again.page.url(), origin + '/admin');
  await done(again);
});

test('a session that ends while a dialog is open closes the dialog and signs out; sign-out; a reload without a session', async () => {
  const p = await newPage();
  const { page } = p;
  await signIn(p);
  await page.click('#add-open');
  await page.fill('#add-text', 'ulvane-pub-1:AAAA nobody@example.org');
  setClock(3601);
  try {
    await page.click('#add-submit');
    await page.waitForSelector('#login:not([hidden])');
  } finally {
    setClock(0);
  }
  assert.equal(await page.locator('dialog[open]').count(), 0);
  assert.equal(await visible(page, '#app'), false);
  assert.equal(await text(page, '#login-title'), 'Sign in');
  assert.equal(await text(page, '#login-msg'), 'The session has ended. Sign in again with ulvane admin.');
  assert.equal(await page.getAttribute('#login-msg', 'class'), 'err-line');
  assert.equal(await page.locator('#login-msg code').textContent(), 'ulvane admin');
  await axe(page, 'session ended');
  await shot(page, 'session-ended-en-1280');
  await page.close();

  // Sign-out forgets the session: the page, loaded again, offers the plain sign-in.
  const q = await newPage();
  await signIn(q);
  await q.page.click('#logout');
  await q.page.waitForSelector('#login:not([hidden])');
  assert.equal(await text(q.page, '#login-title'), 'Sign in');
  assert.equal(await text(q.page, '#login-msg'), 'Run this in a terminal on your computer:');
  assert.equal(q.requests.findLast((r) => r.path === '/admin/logout').body, '{}');
  await q.page.reload();
  await q.page.waitForSelector('#login:not([hidden])');
  assert.equal(await text(q.page, '#login-msg'), 'Run this in a terminal on your computer:');
  assert.equal(q.requests.findLast((r) => r.path === '/admin/api/state').method, 'GET');
  await axe(q.page, 'signed out');
  await done(q);
});

test('a page opened again within the session enters without a link; a link pasted into a signed-out tab signs in', async () => {
  const p = await newPage();
  await signIn(p);
  await p.page.goto(origin + '/admin');
  await p.page.waitForSelector('#app:not([hidden]) #boxes .box-card');
  assert.equal(p.requests.filter((r) => r.path === '/admin/login').length, 1);

  // Only the fragment changes: the page does not load again.
  await p.page.click('#logout');
  await p.page.waitForSelector('#login:not([hidden])');
  await p.page.evaluate((h) => { location.hash = h; }, link('anna').split('#')[1]);
  await p.page.waitForSelector('#app:not([hidden]) #boxes .box-card');
  assert.equal(p.page.url(), origin + '/admin');
  assert.equal(p.requests.filter((r) => r.path === '/admin/login').length, 2);
  await done(p);
});

// Every main screen in both languages, wide and narrow: axe, nothing past
// the right edge, and a screenshot.
test('screens in English and Russian, at 1280 and 390 px', async () => {
  const words = {
    en: { nav: ['Mailboxes', 'Server', 'Backup'], attention: 'Need attention:', title: 'ulvane admin' },
    ru: { nav: ['Ящики', 'Сервер', 'Копия базы'], attention: 'Требуют внимания:', title: 'Админка ulvane' },
  };
  for (const lang of ['en', 'ru']) {
    for (const [width, height] of [[1280, 800], [390, 844]]) {
      const tag = `${lang}-${width}`;
      const p = await newPage({ lang, width, height });
      const { page } = p;
      await signIn(p);
      assert.equal(await page.title(), words[lang].title);
      assert.deepEqual(await page.locator('.nav-item').allTextContents(), words[lang].nav);
      assert.ok((await text(page, '#attention')).startsWith(words[lang].attention));
      if (width === 390) {
        // The sidebar is a bar on top.
        const bar = await page.locator('.sidebar').boundingBox();
        const content = await page.locator('.content').boundingBox();
        assert.deepEqual([bar.x, bar.y, bar.width], [0, 0, 390]);
        assert.ok(content.y >= bar.height);
      }
      /** @type {{ release: () => Promise<void> } | undefined} */
      let held;
      const screens = [
        ['boxes', async () => {}],
        ['limits', async () => {
          await page.locator('.box-card').nth(1).locator('.box-buttons .btn').first().click();
          const panel = page.locator('.box-card').nth(1).locator('form.limits');
          await panel.locator('input').nth(1).fill('0');
          await panel.locator('button[type=submit]').click();
          await panel.locator('.err-line').waitFor();
        }],
        ['add', async () => {
          await page.click('#add-open');
          await page.fill('#add-text', 'ulvane-pub-1:AAAA nobody@example.org');
          await page.click('#add-submit');
          await page.waitForSelector('#add-err:not([hidden])');
        }],
        ['delete', async () => {
          await page.keyboard.press('Escape');
          await page.locator('.box-card .btn.danger').first().click();
          await page.fill('#del-input', 'bob@example.org');
        }],
        ['server', async () => {
          await page.keyboard.press('Escape');
          await page.click('.nav-item[data-view=server]');
          await page.waitForSelector('#cards .stat');
        }],
        ['backup', async () => {
          await page.click('.nav-item[data-view=backup]');
        }],
        ['backup-preparing', async () => {
          held = await hold(page, '*/admin/backup');
          await page.click('#backup-btn');
          await held.paused;
        }],
        ['signed-out', async () => {
          await held?.release();
          await page.waitForSelector('#backup-progress', { state: 'hidden' });
          await page.click('#logout');
          await page.waitForSelector('#login:not([hidden])');
        }],
      ];
      for (const [name, show] of screens) {
        await show();
        await axe(page, `${name} ${tag}`);
        await noOverflow(page, `${name} ${tag}`);
        await shot(page, `${name}-${tag}`);
      }
      await done(p);
    }
  }
});

test('with only the administrator\'s box the welcome card offers the join command; a second box hides it', async () => {
  const p = await newPage();
  const { page } = p;
  await signIn(p);
  // Every other box goes, through the page's own calls.
  await page.evaluate(async () => {
    const { boxes } = await (await UV.api('GET', '/admin/api/boxes')).json();
    for (const b of boxes) {
      if (!b.admin) await UV.api('DELETE', '/admin/api/boxes/' + encodeURIComponent(b.address), { confirm: b.address });
    }
  });
  await page.reload();
  await page.waitForSelector('#welcome:not([hidden])');
  assert.equal(await text(page, '#welcome-cmd'), 'ulvane join name@example.org');
  assert.equal(await visible(page, '#attention'), false);
  assert.equal(await page.locator('.box-card').count(), 1);
  await axe(page, 'welcome');
  await shot(page, 'welcome-en-1280');
  await page.click('#welcome-copy');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ulvane join name@example.org');

  const ru = await newPage({ lang: 'ru', width: 390, height: 844 });
  await ru.page.goto(origin + '/admin');
  await ru.page.waitForSelector('#welcome:not([hidden])');
  assert.equal(await text(ru.page, '#welcome-cmd'), 'ulvane join имя@example.org');
  await axe(ru.page, 'welcome ru');
  await shot(ru.page, 'welcome-ru-390');
  await done(ru);

  await page.click('#add-open');
  await page.fill('#add-text', readFileSync(keyPub('erin'), 'utf8'));
  await page.click('#add-submit');
  await page.waitForSelector('#done-sheet[open]');
  await page.click('#done-ok');
  await page.waitForSelector('#welcome', { state: 'hidden' });
  assert.equal(await page.locator('.box-card').count(), 2);
  await done(p);
});

// Last: the sign-in bucket remembers the time of the last attempt, and this
// test's attempts are made while the server's clock runs ahead.
test('a clock the server refuses: both clocks for a fresh link, the plain text when the answer is undated, the dead-link screen for one 121 s old', async () => {
  // A browser without a session (with one, a link that fails goes on to the page).
  await browser.context.clearCookies();
  setClock(200);
  // The test hooks move only the clock of the server's checks; its answers
  // get the Date that clock gives, as a server whose clock runs ahead sends.
  const dated = (answer) => ({
    ...answer,
    headers: answer.headers.map((h) => (h.name.toLowerCase() === 'date' ? { name: h.name, value: new Date(Date.parse(h.value) + 200000).toUTCString() } : h)),
  });
  const undated = (answer) => ({ ...answer, headers: answer.headers.filter((h) => h.name.toLowerCase() !== 'date') });
  // Opens a fresh link on a page whose clock reads the link's time plus age;
  // resolves once the sign-in has failed.
  const refused = async (age, change, size = {}) => {
    const url = link('anna');
    const made = Number(url.split('#')[1].split('~')[1]);
    const p = await newPage({
      ...size,
      init: async (page) => {
        await page.clock.install({ time: (made + age) * 1000 });
        await alter(page, '*/admin/login', change);
      },
    });
    await Promise.all([p.page.waitForResponse((r) => r.url().endsWith('/admin/login')), p.page.goto(url)]);
    await p.page.waitForFunction(() => document.getElementById('login-msg').textContent !== UV.t('login_busy'));
    assert.ok(p.requests.find((r) => r.path === '/admin/login'));
    return p;
  };
  try {
    const gapTexts = {
      en: ['Sign in', /^This computer's clock and the server's differ by (\d+)\u00a0min(?: (\d+)\u00a0s)? \(here (?:\d{4}\u2011\d\d\u2011\d\d\u00a0)?(\d\d):(\d\d):(\d\d)\u00a0UTC, server (?:\d{4}\u2011\d\d\u2011\d\d\u00a0)?(\d\d):(\d\d):(\d\d)\u00a0UTC\)\. One of them is wrong: check the time here and on the server\.$/],
      ru: ['Вход', /^Часы этого компьютера и сервера расходятся на (\d+)\u00a0мин(?: (\d+)\u00a0с)? \(здесь (?:\d{4}\u2011\d\d\u2011\d\d\u00a0)?(\d\d):(\d\d):(\d\d)\u00a0UTC, на сервере (?:\d{4}\u2011\d\d\u2011\d\d\u00a0)?(\d\d):(\d\d):(\d\d)\u00a0UTC\)\. Одни из них неверны: проверьте время здесь и на сервере\.$/],
    };
    for (const [lang, width, height] of [['en', 1280, 800], ['ru', 1280, 800], ['en', 390, 844], ['ru', 390, 844]]) {
      const p = await refused(30, dated, { lang, width, height });
      const [title, pattern] = gapTexts[lang];
      assert.equal(await text(p.page, '#login-title'), title);
      const message = await text(p.page, '#login-msg');
      const m = pattern.exec(message);
      assert.ok(m, message);
      assert.equal(await p.page.getAttribute('#login-msg', 'class'), 'err-line');
      // The server is ahead by its 200 s less the link's 30 (give or take
      // the moments the answer took), and the gap is the distance of the
      // two times shown.
      const [minutes, seconds = 0, hh, mm, ss, sh, sm, sss] = m.slice(1).map((x) => Number(x ?? 0));
      const gap = minutes * 60 + seconds;
      assert.ok(gap >= 160 && gap <= 190, message);
      const ahead = sh * 3600 + sm * 60 + sss - (hh * 3600 + mm * 60 + ss);
      assert.equal(((ahead % 86400) + 86400) % 86400, gap, message);
      await axe(p.page, `clock ${lang} ${width}`);
      await noOverflow(p.page, `clock ${lang} at ${width} px`);
      await shot(p.page, `clock-${lang}-${width}`);
      await done(p);
    }

    for (const [age, change, title, message, cls] of [
      [30, undated, 'Sign in', 'Check the time on your computer.', 'err-line'],
      [121, dated, 'The link no longer works', 'It is out of date, already used, or this mailbox is not an administrator. Create a new link:', 'muted'],
    ]) {
      const p = await refused(age, change);
      assert.equal(await text(p.page, '#login-title'), title);
      assert.equal(await text(p.page, '#login-msg'), message);
      assert.equal(await p.page.getAttribute('#login-msg', 'class'), cls);
      await done(p);
    }
  } finally {
    setClock(0);
  }
});
