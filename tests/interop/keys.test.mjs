// A key file written by our Save, read by independent implementations: line 2
// is an age hybrid identity whose recipient (age-encryption) is the first part
// of the public key text; the ML-DSA-65 key that @noble/post-quantum and
// Node's OpenSSL 3.5 expand from the seed on line 3 is the second part; the
// Ed25519 key Node expands from the seed on line 4 is the third.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { identityToRecipient } from 'age-encryption';

const PQTOOL = process.env.PQTOOL;
assert.ok(PQTOOL, 'PQTOOL must name the pqtool binary');

const MLDSA_PKCS8_SEED = Buffer.from('3034020100300b060960864801650304031204228020', 'hex');
const ED25519_PKCS8_SEED = Buffer.from('302e020100300506032b657004220420', 'hex');

function pqtool(...args) {
  const run = spawnSync(PQTOOL, ['keys', ...args]);
  assert.equal(run.status, 0, run.stderr.toString());
  return run.stdout.toString();
}

test('a saved key file is read alike by age-encryption, noble and OpenSSL', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ulvane-keys-'));
  try {
    for (let i = 0; i < 4; i++) {
      const file = path.join(dir, `key${i}`);
      const line = pqtool('generate', `box${i}@mail.example.com`, file).trimEnd();
      const lines = fs.readFileSync(file, 'utf8').split('\n');
      assert.equal(lines.length, 5);
      assert.equal(lines[4], '');
      assert.equal(lines[0], `address: box${i}@mail.example.com`);
      assert.equal(fs.statSync(file).mode & 0o777, 0o600);
      assert.equal(fs.readFileSync(`${file}.pub`, 'utf8'), `${line}\n`);

      const [text, address] = line.split(' ');
      assert.equal(address, `box${i}@mail.example.com`);
      assert.equal(pqtool('public', file), `${text}\n`);
      const [tag, recipient, mldsaPart, edPart, ...rest] = text.split(':');
      assert.equal(tag, 'ulvane-pub-1');
      assert.equal(rest.length, 0);

      assert.match(lines[1], /^AGE-SECRET-KEY-PQ-1[0-9A-Z]+$/);
      assert.equal(await identityToRecipient(lines[1]), recipient);

      assert.match(lines[2], /^mldsa65:[A-Za-z0-9+/]{43}=$/);
      const mldsaSeed = Buffer.from(lines[2].slice(8), 'base64');
      const noble = ml_dsa65.keygen(mldsaSeed);
      assert.equal(Buffer.from(noble.publicKey).toString('base64url'), mldsaPart);
      const nodeMldsa = crypto.createPrivateKey({
        key: Buffer.concat([MLDSA_PKCS8_SEED, mldsaSeed]),
        format: 'der',
        type: 'pkcs8',
      });
      assert.equal(crypto.createPublicKey(nodeMldsa).export({ format: 'jwk' }).pub, mldsaPart);

      assert.match(lines[3], /^ed25519:[A-Za-z0-9+/]{43}=$/);
      const edSeed = Buffer.from(lines[3].slice(8), 'base64');
      const nodeEd = crypto.createPrivateKey({
        key: Buffer.concat([ED25519_PKCS8_SEED, edSeed]),
        format: 'der',
        type: 'pkcs8',
      });
      assert.equal(crypto.createPublicKey(nodeEd).export({ format: 'jwk' }).x, edPart);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
