// Our age files against age-encryption, an independent implementation, in
// both directions, with the hybrid post-quantum keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as age from 'age-encryption';

const PQTOOL = process.env.PQTOOL;
const SIZES = [0, 1, 65535, 65536, 65537, 2 << 20, 10 << 20];

function pqtool(args, input) {
  const r = spawnSync(PQTOOL, ['age', ...args], { input, maxBuffer: 64 << 20 });
  return { status: r.status, out: r.stdout, err: r.stderr.toString() };
}

async function withIdentityFile(text, fn) {
  const dir = mkdtempSync(join(tmpdir(), 'age-interop-'));
  try {
    const path = join(dir, 'identity');
    writeFileSync(path, text, { mode: 0o600 });
    return await fn(path);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function ourKeys() {
  const r = pqtool(['keygen']);
  assert.equal(r.status, 0, r.err);
  const [identity, recipient, ...rest] = r.out.toString().split('\n');
  assert.match(identity, /^AGE-SECRET-KEY-PQ-1[0-9A-Z]+$/);
  assert.match(recipient, /^age1pq1[0-9a-z]+$/);
  assert.deepEqual(rest, ['']);
  return { identity, recipient };
}

test('age-encryption opens files we encrypt to its hybrid recipients', async () => {
  const identity = await age.generateHybridIdentity();
  const recipient = await age.identityToRecipient(identity);
  for (const size of SIZES) {
    const payload = randomBytes(size);
    const r = pqtool(['encrypt', recipient], payload);
    assert.equal(r.status, 0, r.err);
    const d = new age.Decrypter();
    d.addIdentity(identity);
    const out = await d.decrypt(new Uint8Array(r.out));
    assert.ok(Buffer.from(out).equals(payload), `payload of ${size} bytes`);
  }
});

test('we open files age-encryption encrypts to our recipients', async () => {
  const { identity, recipient } = ourKeys();
  await withIdentityFile(identity + '\n', async (path) => {
    for (const size of SIZES) {
      const payload = randomBytes(size);
      const e = new age.Encrypter();
      e.addRecipient(recipient);
      const file = await e.encrypt(new Uint8Array(payload));
      const r = pqtool(['decrypt', path], file);
      assert.equal(r.status, 0, r.err);
      assert.ok(r.out.equals(payload), `payload of ${size} bytes`);
    }
  });
});

test('we read identities age-encryption generates', async () => {
  const identity = await age.generateHybridIdentity();
  const e = new age.Encrypter();
  e.addRecipient(await age.identityToRecipient(identity));
  const payload = randomBytes(1000);
  const file = await e.encrypt(new Uint8Array(payload));
  await withIdentityFile(`# a comment\n\n${identity}\n`, (path) => {
    const r = pqtool(['decrypt', path], file);
    assert.equal(r.status, 0, r.err);
    assert.ok(r.out.equals(payload));
  });
});

test('damaged files and wrong keys fail with one line and no plaintext', async () => {
  const { identity, recipient } = ourKeys();
  const other = ourKeys();
  const e = new age.Encrypter();
  e.addRecipient(recipient);
  const file = Buffer.from(await e.encrypt(new Uint8Array(randomBytes(200000))));

  const lastByte = Buffer.from(file);
  lastByte[lastByte.length - 1] ^= 1;
  const cases = [
    ['damaged final chunk', identity, lastByte, /payload/],
    ['truncated', identity, file.subarray(0, file.length - 70000), /payload/],
    ['wrong identity', other.identity, file, /no identity matches/],
    ['not age', identity, Buffer.from('hello\n'), /header/],
  ];
  for (const [name, id, input, reason] of cases) {
    await withIdentityFile(id + '\n', (path) => {
      const r = pqtool(['decrypt', path], input);
      assert.equal(r.status, 1, name);
      assert.equal(r.out.length, 0, name);
      assert.match(r.err, reason, name);
      assert.equal(r.err.trimEnd().split('\n').length, 1, name);
    });
  }
});
