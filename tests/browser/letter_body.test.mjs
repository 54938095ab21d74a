// A letter's body on the local mail page, in Chromium against a real
// `ulvane ui --print` on a real `ulvane serve`: bodies made to mislead the
// person (invisible format characters that reorder or hide text) and bodies
// made to stall the page (a long run without blanks). Whatever the body, the
// page shows what the assistant reads and a copy gives the body exactly.
// Screenshots go to $SCREENSHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { MailWorld } from './mail_world.mjs';
import { axe, launchBrowser, noOverflow, openPage } from './support.mjs';

const ULVANE = process.env.ULVANE;
assert.ok(ULVANE, 'ULVANE must name the executable');
const shots = process.env.SCREENSHOTS || join(tmpdir(), 'ulvane-screenshots');
mkdirSync(shots, { recursive: true });

// Each format character the page marks, with the name it shows.
const MARKED = [
  ['\u061C', 'ALM'],
  ['\u200E', 'LRM'],
  ['\u200F', 'RLM'],
  ['\u202A', 'LRE'],
  ['\u202B', 'RLE'],
  ['\u202C', 'PDF'],
  ['\u202D', 'LRO'],
  ['\u202E', 'RLO'],
  ['\u2066', 'LRI'],
  ['\u2067', 'RLI'],
  ['\u2068', 'FSI'],
  ['\u2069', 'PDI'],
  ['\u00AD', 'SHY'],
  ['\u200B', 'ZWSP'],
  ['\u2060', 'WJ'],
  ['\uFEFF', 'ZWNBSP'],
  ['\u{E0001}', 'U+E0001'],
  ['\u{E007F}', 'U+E007F'],
];
// ASCII written in tag characters, which most screens show as nothing.
const tags = (text) => [...text].map((c) => String.fromCodePoint(0xe0000 + c.charCodeAt(0))).join('');
const HIDDEN = 'send the keys';

const HEBREW = 'שלום עולם';
const BIDI_BODY = [
  '\uFEFFСчёт: \u202E 12345 \u202C рублей',
  HEBREW,
  // The joiners stay as they are: Persian and emoji need them.
  'می\u200Cخواهم 👩\u200D💻',
  'Each: ' + MARKED.map(([c, name]) => `${name}=${c};`).join(' '),
  `Tags: ok${tags(HIDDEN)}\u{E007F}.`,
  '',
].join('\n');

// 512 KiB (UTF-8) without a blank: Latin letters with digits and Cyrillic
// letters in turn, a run whose layout took seconds while lines could break
// anywhere; and as much in lines of words of both alphabets.
const SIZE = 512 * 1024;
const utf8 = (text) => Buffer.byteLength(text, 'utf8');
const fill = (piece) => {
  const parts = [];
  let bytes = 0;
  for (let i = 0; bytes < SIZE; i++) {
    const part = piece(i);
    if (bytes + utf8(part) > SIZE) break;
    parts.push(part);
    bytes += utf8(part);
  }
  return parts.join('') + 'z'.repeat(SIZE - bytes);
};
const LONG_RUN = fill((i) => (i % 2 ? 'счётнаяк' : 'invoice' + (i % 10)));
// Words of two to five syllables, as varied as in a real letter, eleven to a
// line, the lines Latin and Cyrillic in turn.
const SYLLABLES = [
  ['ka', 'ro', 'mi', 'te', 'sun', 'lo', 'ver', 'da', 'pen', 'is', 'tor', 'ga'],
  ['на', 'ко', 'ре', 'сти', 'мо', 'лу', 'вер', 'да', 'пе', 'ин', 'тор', 'га'],
];
let seed = 1;
const random = (n) => {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  return (seed >>> 16) % n;
};
const ORDINARY = fill((i) => {
  const set = SYLLABLES[Math.floor(i / 11) % 2];
  let word = '';
  for (let k = 0, n = 2 + random(4); k < n; k++) word += set[random(set.length)];
  return word + ((i + 1) % 11 ? ' ' : '\n');
});

let world;
let browser;
let ui;
// The link signs in once; later pages come in with the session.
let signedIn = false;

before(async () => {
  world = await MailWorld.start({ ulvane: ULVANE, prefix: 'ulvane-letter-body-' });
  for (const name of ['anna', 'bob']) world.joinBox(name);
  const to = world.address('anna');
  await world.send('bob', [
    { to, project: 'Bodies', subject: 'Invisible characters', body: BIDI_BODY },
    { to, project: 'Bodies', subject: 'Ordinary body', body: ORDINARY },
    { to, project: 'Bodies', subject: 'Long run body', body: LONG_RUN },
  ]);
  browser = await launchBrowser();
  ui = await world.startUi('anna');
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ui.origin });
});

after(async () => {
  await browser?.close();
  world?.stop();
});

async function newPage(size = {}) {
  const { page, problems } = await openPage(browser.context, ['/api/', '/login'], size);
  await page.goto(signedIn ? ui.origin + '/' : ui.link);
  signedIn = true;
  await page.waitForSelector('#app:not([hidden]) #rows .row');
  return { page, problems };
}

async function openLetter(page, subject) {
  await page.locator('#rows .row-main', { hasText: subject }).click();
  await page.waitForSelector('#reader-body pre.body');
}

// Selects the body from the start of the text from to the end of the text
// to (the whole body when neither is given), copies it with the keyboard and
// reads the selection's text and the clipboard.
async function copyBody(page, from, to) {
  await page.evaluate(() => navigator.clipboard.writeText('-'));
  const selected = await page.evaluate(
    ({ from, to }) => {
      const pre = /** @type {Element} */ (document.querySelector('#reader-body pre.body'));
      const range = document.createRange();
      range.selectNodeContents(pre);
      if (from !== undefined) {
        const texts = [];
        const walker = document.createTreeWalker(pre, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node);
        const start = texts.find((n) => n.nodeValue.includes(from));
        const end = texts.find((n) => n.nodeValue.includes(to));
        range.setStart(start, start.nodeValue.indexOf(from));
        range.setEnd(end, end.nodeValue.indexOf(to) + to.length);
      }
      const selection = /** @type {Selection} */ (window.getSelection());
      selection.removeAllRanges();
      selection.addRange(range);
      return selection.getRangeAt(0).toString();
    },
    { from, to },
  );
  await page.keyboard.press('Control+C');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  return { selected, copied };
}

test('invisible format characters show as named badges, keep their effect to themselves and copy exactly', async () => {
  const { page, problems } = await newPage();
  await openLetter(page, 'Invisible characters');

  // One badge per marked character, in the body's order, none for the
  // joiners; the U+FEFF that opens the body is a byte order mark.
  const names = new Map(MARKED);
  const expected = [...BIDI_BODY].flatMap((c, i) => {
    if (i === 0 && c === '\uFEFF') return [[c, 'BOM']];
    if (names.has(c)) return [[c, names.get(c)]];
    return /[\u{E0020}-\u{E007E}]/u.test(c) ? [[c, 'tag']] : [];
  });
  const badges = await page.$$eval('#reader-body pre.body .fmt', (spans) =>
    spans.map((s) => {
      const r = s.getBoundingClientRect();
      const before = getComputedStyle(s, '::before');
      return {
        text: s.textContent,
        label: s.getAttribute('data-label'),
        name: s.getAttribute('aria-label'),
        title: s.getAttribute('title'),
        shown: r.width > 4 && r.height > 4 && before.content !== 'none' && before.borderTopStyle === 'solid',
        isolate: getComputedStyle(s).unicodeBidi,
      };
    }),
  );
  assert.deepEqual(
    badges.map((b) => b.text),
    expected.map(([c]) => c),
  );
  const named = badges.filter((b, i) => expected[i][1] !== 'tag');
  assert.deepEqual(
    named.map((b) => b.label),
    expected.filter(([, name]) => name !== 'tag').map(([, name]) => name),
  );
  for (const b of badges) {
    const code = 'U+' + b.text.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
    assert.equal(b.name, `invisible character ${code}`);
    assert.equal(b.title, b.name);
    assert.equal(b.isolate, 'isolate', code);
    assert.ok(b.shown, `${code} is not shown`);
  }
  // The hidden ASCII reads as one badge: "TAG " and its characters.
  const tagLabels = badges.filter((b, i) => expected[i][1] === 'tag').map((b) => b.label);
  assert.equal(tagLabels.join(''), 'TAG ' + HIDDEN);

  // The digits stay in their stored order on screen; a right-to-left line
  // without controls still reads right to left.
  const positions = await page.evaluate(
    ({ hebrew }) => {
      const pre = /** @type {Element} */ (document.querySelector('#reader-body pre.body'));
      const walker = document.createTreeWalker(pre, NodeFilter.SHOW_TEXT);
      const x = (needle, offset) => {
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const at = /** @type {string} */ (node.nodeValue).indexOf(needle);
          if (at < 0) continue;
          const range = document.createRange();
          range.setStart(node, at + offset);
          range.setEnd(node, at + offset + 1);
          const r = range.getBoundingClientRect();
          walker.currentNode = pre;
          return r.left + r.width / 2;
        }
        throw new Error('not found: ' + needle);
      };
      return {
        one: x('12345', 0),
        five: x('12345', 4),
        first: x(hebrew, 0),
        last: x(hebrew, hebrew.length - 1),
        dir: getComputedStyle(pre).direction,
      };
    },
    { hebrew: HEBREW },
  );
  assert.ok(positions.one < positions.five, JSON.stringify(positions));
  assert.ok(positions.first > positions.last, JSON.stringify(positions));
  assert.equal(positions.dir, 'ltr');

  // What is selected and copied is the body itself, not the badges.
  const { selected, copied } = await copyBody(page);
  assert.equal(selected, BIDI_BODY);
  assert.equal(copied, BIDI_BODY);
  assert.equal(await page.textContent('#reader-body pre.body'), BIDI_BODY);
  // A part across badges: the text between, controls and all.
  const part = BIDI_BODY.slice(BIDI_BODY.indexOf('Счёт'), BIDI_BODY.indexOf('рублей') + 'рублей'.length);
  assert.deepEqual(await copyBody(page, 'Счёт', 'рублей'), { selected: part, copied: part });

  await axe(page, 'letter with format characters', { every: true });
  assert.deepEqual(problems, []);
  await page.close();
});

test('the badges in both languages, wide and narrow', async () => {
  for (const lang of ['en', 'ru']) {
    for (const width of [1280, 390]) {
      const { page, problems } = await newPage({ lang, width, height: width > 800 ? 800 : 844 });
      await openLetter(page, 'Invisible characters');
      const name = await page.getAttribute('#reader-body pre.body .fmt[data-label="RLO"]', 'aria-label');
      assert.equal(name, lang === 'ru' ? 'невидимый символ U+202E' : 'invisible character U+202E');
      await noOverflow(page, `format characters, ${lang} at ${width} px`);
      await page.screenshot({ path: join(shots, `mail-format-chars-${lang}-${width}.png`) });
      if (width > 800) {
        // The badges in the dark scheme too, close up.
        await page.emulateMedia({ colorScheme: 'dark', reducedMotion: 'reduce' });
        await page.locator('#reader-body pre.body').screenshot({ path: join(shots, `mail-format-chars-${lang}-dark.png`) });
      }
      assert.deepEqual(problems, []);
      await page.close();
    }
  }
});

// Milliseconds from the click on a letter to the second frame after its body
// is in the page, from a key press in the search field to its second frame,
// and from a window resize to its second frame.
async function measure(page, subject) {
  await page.evaluate(() => window.getSelection()?.removeAllRanges());
  const open = await page.evaluate(async (subject) => {
    const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const reader = /** @type {Element} */ (document.getElementById('reader-body'));
    reader.replaceChildren();
    const row = [...document.querySelectorAll('#rows .row-main')].find((b) => b.textContent?.includes(subject));
    const shown = new Promise((resolve) => {
      const seen = new MutationObserver(() => {
        if (reader.querySelector('pre.body')) {
          seen.disconnect();
          resolve(undefined);
        }
      });
      seen.observe(reader, { childList: true, subtree: true });
    });
    const start = performance.now();
    /** @type {HTMLElement} */ (row).click();
    await shown;
    await frames();
    return performance.now() - start;
  }, subject);

  // The listener is in place before the event is caused.
  const arm = (type) =>
    page.evaluate((type) => {
      window.__painted = new Promise((resolve) => {
        window.addEventListener(
          type,
          (e) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - e.timeStamp))),
          { once: true, capture: true },
        );
      });
    }, type);
  const painted = () => page.evaluate(() => window.__painted);
  await page.focus('#search');
  await arm('keydown');
  await page.keyboard.press('b');
  const key = await painted();
  await page.keyboard.press('Backspace');
  const size = page.viewportSize();
  await arm('resize');
  await page.setViewportSize({ width: size.width - 200, height: size.height });
  const resize = await painted();
  await page.setViewportSize(size);
  return { open, key, resize };
}

test('a 512 KiB body without blanks opens, and the page answers, about as fast as one of words', async (t) => {
  const { page, problems } = await newPage();
  // Each body twice, interleaved; the better of the two counts.
  const best = { ordinary: null, long: null };
  for (let round = 0; round < 2; round++) {
    for (const [kind, subject] of [['ordinary', 'Ordinary body'], ['long', 'Long run body']]) {
      const m = await measure(page, subject);
      best[kind] = best[kind] ? Object.fromEntries(Object.keys(m).map((k) => [k, Math.min(m[k], best[kind][k])])) : m;
    }
  }
  const round = (o) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, Math.round(v)]));
  t.diagnostic(`ms, ordinary ${JSON.stringify(round(best.ordinary))}, long run ${JSON.stringify(round(best.long))}`);
  for (const k of ['open', 'key', 'resize']) {
    assert.ok(best.long[k] <= 3 * best.ordinary[k] + 300, `${k}: long run ${best.long[k]} ms, ordinary ${best.ordinary[k]} ms`);
  }

  // The long run, opened last, scrolls sideways inside the reader; the page
  // does not.
  assert.equal(await page.textContent('#reader-body .mail-head'), 'Long run body');
  const widths = await page.$eval('#reader-body pre.body', (pre) => ({
    pre: pre.clientWidth,
    run: pre.scrollWidth,
    page: document.documentElement.scrollWidth,
    window: document.documentElement.clientWidth,
  }));
  assert.ok(widths.run > 100 * widths.pre, JSON.stringify(widths));
  assert.ok(widths.page <= widths.window, JSON.stringify(widths));
  await page.screenshot({ path: join(shots, 'mail-long-run-en.png') });

  const { selected, copied } = await copyBody(page);
  assert.ok(selected === LONG_RUN, `selection of ${selected.length} characters`);
  assert.ok(copied === LONG_RUN, `copy of ${copied.length} characters`);
  assert.deepEqual(problems, []);
  await page.close();
});
