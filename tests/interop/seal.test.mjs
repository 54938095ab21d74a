// Sealed letters between our build (pqtool keys) and independent peers: the
// recipient's age identity from its key file opens our sealed passport and
// body in age-encryption; the passport's ML-DSA-65 half verifies in Node's
// OpenSSL 3.5 under the context "ulvane-letter-v1" and its Ed25519 half over
// context, zero byte and text. The other way, a letter sealed by Node with
// those same standards opens in our build, and a body encrypted to two
// recipients is refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Decrypter, Encrypter } from 'age-encryption';

const PQTOOL = process.env.PQTOOL;
assert.ok(PQTOOL, 'PQTOOL must name the pqtool binary');

const MLDSA_PKCS8_SEED = Buffer.from('3034020100300b060960864801650304031204228020', 'hex');
const ED25519_PKCS8_SEED = Buffer.from('302e020100300506032b657004220420', 'hex');
const LETTER = 'ulvane-letter-v1';

function pqtool(args, input) {
  return spawnSync(PQTOOL, ['keys', ...args], { input, maxBuffer: 1 << 26 });
}

function makeKey(dir, name) {
  const file = path.join(dir, name);
  const run = pqtool(['generate', `${name}@mail.example.com`, file]);
  assert.equal(run.status, 0, run.stderr.toString());
  const [text, address] = run.stdout.toString().trimEnd().split(' ');
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  const [, recipient, mldsa, ed] = text.split(':');
  return {
    file,
    text,
    address,
    identity: lines[1],
    recipient,
    mldsaPublic: crypto.createPublicKey({
      key: { kty: 'AKP', alg: 'ML-DSA-65', pub: mldsa },
      format: 'jwk',
    }),
    edPublic: crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: ed }, format: 'jwk' }),
    mldsaPrivate: crypto.createPrivateKey({
      key: Buffer.concat([MLDSA_PKCS8_SEED, Buffer.from(lines[2].slice(8), 'base64')]),
      format: 'der',
      type: 'pkcs8',
    }),
    edPrivate: crypto.createPrivateKey({
      key: Buffer.concat([ED25519_PKCS8_SEED, Buffer.from(lines[3].slice(8), 'base64')]),
      format: 'der',
      type: 'pkcs8',
    }),
  };
}

async function ageDecrypt(identity, file) {
  const d = new Decrypter();
  d.addIdentity(identity);
  return Buffer.from(await d.decrypt(fs.readFileSync(file)));
}

async function ageEncrypt(recipients, data) {
  const e = new Encrypter();
  for (const r of recipients) e.addRecipient(r);
  return Buffer.from(await e.encrypt(data));
}

const edMessage = (context, text) =>
  Buffer.concat([Buffer.from(context), Buffer.alloc(1), Buffer.from(text)]);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ulvane-seal-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
const alice = makeKey(dir, 'alice');
const bob = makeKey(dir, 'bob');
const carol = makeKey(dir, 'carol');

test('our sealed letter opens and verifies in age-encryption and OpenSSL', async () => {
  for (const body of [Buffer.from('Привет, <Боб> & co\n'), crypto.randomBytes(200000)]) {
    const out = fs.mkdtempSync(path.join(dir, 'out-'));
    const run = pqtool(['seal', alice.file, bob.text, bob.address, out], body);
    assert.equal(run.status, 0, run.stderr.toString());

    const envelope = JSON.parse((await ageDecrypt(bob.identity, path.join(out, 'passport.age'))).toString());
    assert.deepEqual(Object.keys(envelope), ['v', 'passport', 'sig_mldsa', 'sig_ed25519']);
    assert.equal(envelope.v, 1);
    const text = envelope.passport;
    const passport = JSON.parse(text);
    assert.deepEqual(Object.keys(passport), ['from', 'to', 'date', 'project', 'subject', 'action', 'body_sha256']);
    assert.equal(passport.from, alice.address);
    assert.equal(passport.to, bob.address);
    assert.match(passport.date, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.ok(text.includes('"subject":"interop <&> check"'));
    assert.equal(passport.body_sha256, crypto.createHash('sha256').update(body).digest('hex'));

    const mldsaSig = Buffer.from(envelope.sig_mldsa, 'base64');
    const edSig = Buffer.from(envelope.sig_ed25519, 'base64');
    assert.equal(mldsaSig.length, 3309);
    assert.equal(edSig.length, 64);
    const bytes = Buffer.from(text);
    assert.ok(crypto.verify(null, bytes, { key: alice.mldsaPublic, context: Buffer.from(LETTER) }, mldsaSig));
    assert.ok(!crypto.verify(null, bytes, { key: alice.mldsaPublic, context: Buffer.from('ulvane-request-v1') }, mldsaSig));
    assert.ok(!crypto.verify(null, bytes, alice.mldsaPublic, mldsaSig));
    assert.ok(crypto.verify(null, edMessage(LETTER, text), alice.edPublic, edSig));
    assert.ok(!crypto.verify(null, bytes, alice.edPublic, edSig));

    assert.deepEqual(await ageDecrypt(bob.identity, path.join(out, 'body.age')), body);
    await assert.rejects(ageDecrypt(alice.identity, path.join(out, 'body.age')));
  }
});

// Seals a letter the way the format says, with Node's primitives.
async function nodeLetter(from, to, body, recipients) {
  const passport = JSON.stringify({
    from: from.address,
    to: to.address,
    date: new Date().toISOString(),
    project: 'Общее',
    subject: 'from node',
    action: 'проверить и дать правки',
    body_sha256: crypto.createHash('sha256').update(body).digest('hex'),
  });
  const envelope = JSON.stringify({
    v: 1,
    passport,
    sig_mldsa: crypto.sign(null, Buffer.from(passport), { key: from.mldsaPrivate, context: Buffer.from(LETTER) }).toString('base64'),
    sig_ed25519: crypto.sign(null, edMessage(LETTER, passport), from.edPrivate).toString('base64'),
  });
  const out = fs.mkdtempSync(path.join(dir, 'node-'));
  fs.writeFileSync(path.join(out, 'passport.age'), await ageEncrypt([to.recipient], Buffer.from(envelope)));
  fs.writeFileSync(path.join(out, 'body.age'), await ageEncrypt(recipients ?? [to.recipient], body));
  return out;
}

function ourOpen(to, from, out) {
  return pqtool(['open', to.file, from.text, path.join(out, 'passport.age'), path.join(out, 'body.age')]);
}

test('a letter sealed by Node opens in our build', async () => {
  const body = Buffer.from('Ответ из Node <&>');
  const out = await nodeLetter(alice, bob, body);
  const run = ourOpen(bob, alice, out);
  assert.equal(run.status, 0, run.stderr.toString());
  const got = JSON.parse(run.stdout.toString());
  assert.equal(got.from, alice.address);
  assert.equal(got.subject, 'from node');
  assert.equal(got.body, body.toString());

  // Signed by Carol's keys but claiming Alice: a forgery.
  const forged = await nodeLetter({ ...carol, address: alice.address }, bob, body);
  const bad = ourOpen(bob, alice, forged);
  assert.equal(bad.status, 1);
  assert.equal(bad.stderr.toString(), 'error: bad signature\n');
});

test('a body encrypted to two recipients is refused', async () => {
  const body = Buffer.from('for two');
  const out = await nodeLetter(alice, bob, body, [bob.recipient, carol.recipient]);
  // age-encryption itself opens it for Bob: only our one-recipient rule refuses.
  assert.deepEqual(await ageDecrypt(bob.identity, path.join(out, 'body.age')), body);
  const run = ourOpen(bob, alice, out);
  assert.equal(run.status, 1);
  assert.equal(run.stderr.toString(), 'error: letter body does not match passport\n');
});
