// The local mail page with a full inbox, timed in Chromium: a real
// `ulvane serve` and `ulvane ui` on loopback, LETTERS letters (10 000 by
// default) from 100 senders through `ulvane mcp`, then
//   - sign-in to the first drawn list (from the navigation's start),
//   - the same after a reload (the local server has the letters opened),
//   - a poll that brings nothing new (answer and check; nothing redrawn),
//   - a poll that brings one new letter (answer to the redrawn list).
// Usage: ULVANE=build/ulvane node bench/mail_page.mjs [letters]
import { setTimeout as sleep } from 'node:timers/promises';
import { MailWorld } from '../tests/browser/mail_world.mjs';
import { launchBrowser } from '../tests/browser/support.mjs';

const ULVANE = process.env.ULVANE;
if (!ULVANE) throw new Error('ULVANE must name the executable');
const letters = Number(process.argv[2] || 10000);
const SENDERS = 100;
const POLL_MS = 30000;

const world = await MailWorld.start({ ulvane: ULVANE, serveArgs: ['--box-letters', '10000'], prefix: 'ulvane-bench-page-' });
try {
  world.joinBox('anna');
  const senders = Array.from({ length: SENDERS }, (_, i) => `s${String(i).padStart(3, '0')}`);
  for (const name of senders) world.joinBox(name);
  const started = Date.now();
  let sent = 0;
  // Two senders at a time, each through its own `ulvane mcp`.
  for (let i = 0; i < senders.length; i += 2) {
    await Promise.all(
      senders.slice(i, i + 2).map((name, k) => {
        const share = Math.floor(letters / SENDERS) + (i + k < letters % SENDERS ? 1 : 0);
        sent += share;
        return world.send(name, Array.from({ length: share }, (_, n) => ({
          to: world.address('anna'),
          project: `Project ${(i + k) % 12}`,
          subject: `Letter ${n} from ${name}`,
          body: 'A short letter.\n'.repeat(8),
        })));
      }),
    );
    if (i % 20 === 0) process.stderr.write(`sent ${sent} of ${letters}\n`);
  }
  process.stderr.write(`sent ${letters} letters in ${((Date.now() - started) / 1000).toFixed(1)} s\n`);

  // A listing pins at most 20 new senders: list until all are known, so
  // that the page's polls bring nothing new by themselves.
  await world.tools('anna', Array.from({ length: Math.ceil(SENDERS / 20) }, () => ['list_mail', { state: 'new' }]));
  const ui = await world.startUi('anna');
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    // Times (ms since the navigation's start) of every change of the list.
    await page.addInitScript(() => {
      window.__draws = [];
      document.addEventListener('DOMContentLoaded', () => {
        const rows = document.getElementById('rows');
        new MutationObserver(() => {
          if (rows.querySelector('.row-main')) window.__draws.push(performance.now());
        }).observe(rows, { childList: true });
      });
    });
    const listAnswers = () =>
      page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/mail?state=new')).map((e) => ({ start: e.requestStart, end: e.responseEnd })));
    const firstDraw = async () => {
      await page.waitForFunction(() => document.querySelectorAll('#rows .row').length > 0, null, { timeout: 600000 });
      const [draw] = await page.evaluate(() => window.__draws);
      const rows = await page.$$eval('#rows .row', (n) => n.length);
      const [answer] = await listAnswers();
      // The later parts of the list.
      await page.waitForFunction((n) => document.querySelectorAll('#rows .row').length >= n, Math.min(letters, 10000), { timeout: 600000 });
      const all = (await page.evaluate(() => window.__draws)).at(-1);
      return { draw, answer, rows, all };
    };

    await page.goto(ui.link);
    const cold = await firstDraw();
    await page.reload();
    const warm = await firstDraw();

    // A poll with nothing new: the list is not touched.
    const before = await page.evaluate(() => window.__draws.length);
    const quiet = page.waitForResponse((r) => r.url().endsWith('/api/mail?state=new'), { timeout: POLL_MS * 3 });
    await quiet;
    await sleep(2000);
    const [, quietAnswer] = await listAnswers();
    const redrawnOnQuiet = (await page.evaluate(() => window.__draws.length)) - before;

    // A poll with one new letter.
    await world.send('s000', [{ to: world.address('anna'), project: 'Project 0', subject: 'The newest letter' }]);
    await page.waitForFunction(() => document.querySelector('#rows .row .subject')?.textContent.includes('The newest letter'), null, { timeout: POLL_MS * 3 });
    const answers = await listAnswers();
    const last = answers.at(-1);
    const draws = await page.evaluate(() => window.__draws);
    await page.waitForFunction((n) => document.querySelectorAll('#rows .row').length >= n, Math.min(letters, 10000), { timeout: 600000 });
    const after = (await page.evaluate(() => window.__draws)).filter((t) => t >= last.end);
    const redraw = after[0] - last.end;
    const redrawAll = after.at(-1) - last.end;

    const ms = (n) => `${Math.round(n)} ms`;
    console.log(`letters in the inbox: ${letters}`);
    console.log(`sign-in to the first drawn list: ${ms(cold.draw)} (list answer ${ms(cold.answer.end - cold.answer.start)}; every row drawn at ${ms(cold.all)})`);
    console.log(`reload to the first drawn list: ${ms(warm.draw)} (list answer ${ms(warm.answer.end - warm.answer.start)}; every row drawn at ${ms(warm.all)})`);
    console.log(`poll with nothing new: answer ${ms(quietAnswer.end - quietAnswer.start)}, list changes ${redrawnOnQuiet}`);
    console.log(`poll with one new letter: answer ${ms(last.end - last.start)}, answer to redrawn list ${ms(redraw)} (every row ${ms(redrawAll)})`);
  } finally {
    await browser.close();
  }
} finally {
  world.stop();
}
