// Shared helpers of the browser tests: the test page server (our HTTP toolkit
// serving the carried page files) and Debian's Chromium through playwright-core.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';

// Starts the page server; resolves once it listens.
export function startPageServer() {
  const bin = process.env.PAGE_SERVER;
  if (!bin) throw new Error('PAGE_SERVER must name the page server executable');
  const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error('page server did not start')), 20000);
    child.on('exit', (code) => reject(new Error(`page server ended with ${code}`)));
    lines.once('line', (line) => {
      clearTimeout(timer);
      const port = Number(/^port (\d+)$/.exec(line)?.[1]);
      if (!port) return reject(new Error(`page server said ${line}`));
      resolve({
        port,
        origin: `http://127.0.0.1:${port}`,
        stop() {
          return new Promise((done) => {
            if (child.exitCode !== null) return done();
            child.once('exit', () => done());
            child.kill('SIGKILL');
          });
        },
      });
    });
  });
}

// A fresh browser profile; options go to launchPersistentContext, args are
// added to the usual ones.
export async function launchBrowser({ args = [], ...options } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'ulvane-browser-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...args,
    ],
    timezoneId: 'UTC',
    ...options,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Records what a page must never show: console errors, uncaught errors,
// content policy violations and failed or refused requests. Error answers of
// the API (paths starting with one of apiPaths) are the tests' own doing.
export async function watch(page, apiPaths = ['/api/']) {
  const problems = [];
  const isApi = (path) => apiPaths.some((p) => path.startsWith(p));
  page.on('console', (m) => {
    if (m.type() !== 'error' && m.type() !== 'warning') return;
    const path = m.location().url ? new URL(m.location().url).pathname : '';
    if (m.text().startsWith('Failed to load resource') && isApi(path)) return;
    problems.push(`console ${m.type()}: ${m.text()} ${m.location().url}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    if (!isApi(new URL(r.url()).pathname)) problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on('response', (r) => {
    const path = new URL(r.url()).pathname;
    if (r.status() >= 400 && !isApi(path)) {
      problems.push(`HTTP ${r.status()}: ${r.url()}`);
    }
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return problems;
}

// A new page of the context in the language and size given, with reduced
// motion, recording what it must never show (watch, over apiPaths).
export async function openPage(context, apiPaths, { lang = 'en', width = 1280, height = 800 } = {}) {
  const page = await context.newPage();
  const problems = await watch(page, apiPaths);
  await page.setExtraHTTPHeaders({ 'Accept-Language': lang });
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  return { page, problems };
}

// The accessibility check: no serious or critical finding on the page, or
// with every: true, no finding at all.
export async function axe(page, what, { every = false } = {}) {
  const result = await new AxeBuilder({ page }).analyze();
  const bad = result.violations
    .filter((v) => every || v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${what}: ${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  assert.deepEqual(bad, []);
}

// Nothing runs past the right edge of the window.
export async function noOverflow(page, what) {
  const wide = await page.evaluate(() => {
    const w = document.documentElement.clientWidth;
    return [...document.querySelectorAll('body *')]
      .filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > w + 0.5)
      .map((e) => e.id || e.className || e.tagName);
  });
  assert.deepEqual(wide, [], what);
}

// No control in view is covered by another element (a fixed strip, say): the
// point in the middle of each control is the control, or inside it, or an
// element that holds it.
export async function noneCovered(page, what) {
  const covered = await page.evaluate(() =>
    [...document.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')]
      .filter((e) => {
        const r = e.getBoundingClientRect();
        if (!r.width || !r.height || e.closest('[hidden]')) return false;
        const x = r.left + r.width / 2;
        const y = r.top + r.height / 2;
        if (x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight) return false;
        const top = document.elementFromPoint(x, y);
        return top !== null && !e.contains(top) && !top.contains(e);
      })
      .map((e) => `${e.id || e.className || e.tagName} under ${document.elementFromPoint(e.getBoundingClientRect().left + e.getBoundingClientRect().width / 2, e.getBoundingClientRect().top + e.getBoundingClientRect().height / 2).id || '?'}`),
  );
  assert.deepEqual(covered, [], what);
}
