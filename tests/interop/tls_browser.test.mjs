// Debian's Chromium (headless, through playwright-core) loads a page from our
// server, which speaks TLS 1.3 with X25519MLKEM768 only: a browser can reach
// the pages the server serves. The browser trusts the test CA's key, which
// our server sends after the leaf.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { makePki, startOurServer } from './tls_support.mjs';

const PQTOOL = process.env.PQTOOL;
assert.ok(PQTOOL, 'PQTOOL must name the pqtool binary');
const CHROMIUM = '/usr/bin/chromium';

let dir, pki, ours;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'ulvane-tls-browser-'));
  pki = makePki(dir);
  ours = await startOurServer(PQTOOL, pki.fullchainPath, pki.leafKeyPath);
});

after(() => {
  ours?.stop();
  rmSync(dir, { recursive: true, force: true });
});

test('Chromium loads a page over post-quantum TLS', async () => {
  const caSpki = new X509Certificate(pki.caCert).publicKey.export({ type: 'spki', format: 'der' });
  const spkiHash = createHash('sha256').update(caSpki).digest('base64');
  const context = await chromium.launchPersistentContext(join(dir, 'profile'), {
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
      `--ignore-certificate-errors-spki-list=${spkiHash}`,
    ],
  });
  try {
    const page = await context.newPage();
    const response = await page.goto(`https://127.0.0.1:${ours.port}/`, { timeout: 30000 });
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'ulvane pq');
    assert.equal(await page.textContent('#ok'), 'post-quantum TLS works');
    const security = await response.securityDetails();
    assert.equal(security.protocol, 'TLS 1.3');
  } finally {
    await context.close();
  }
});
