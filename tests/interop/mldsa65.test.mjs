// ML-DSA-65 against two independent implementations: Node's OpenSSL 3.5 and
// @noble/post-quantum. Our side is build/pqtool (env PQTOOL) over its line
// protocol: same public keys from the same seeds, each side's signatures
// accepted by the others, tampered and malformed ones refused by all, and our
// verdicts on malformed signatures equal to OpenSSL's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const PQTOOL = process.env.PQTOOL;
assert.ok(PQTOOL, 'PQTOOL must name the pqtool binary');

const GAMMA1 = 1 << 19;
const BETA = 196;
const OMEGA = 55;
const HINTS = 48 + 5 * 640; // offset of the hint bytes in a signature

const hex = (b) => (b.length === 0 ? '-' : Buffer.from(b).toString('hex'));
const unhex = (s) => (s === '-' ? Buffer.alloc(0) : Buffer.from(s, 'hex'));

// Sends one request per line and returns the answer lines.
function pqtool(op, requests) {
  const input = requests.map((fields) => fields.map(hex).join(' ')).join('\n') + '\n';
  const run = spawnSync(PQTOOL, ['mldsa65', op], { input, maxBuffer: 1 << 28 });
  assert.equal(run.status, 0, run.stderr.toString());
  const lines = run.stdout.toString().split('\n');
  assert.equal(lines.pop(), '');
  assert.equal(lines.length, requests.length);
  return lines;
}

const ourKeys = (seeds) => pqtool('keygen', seeds.map((s) => [s])).map(unhex);
const ourSign = (reqs) => pqtool('sign', reqs.map((r) => [r.seed, r.msg, r.ctx, r.rnd])).map(unhex);
const ourVerify = (reqs) =>
  pqtool('verify', reqs.map((r) => [r.pk, r.msg, r.ctx, r.sig])).map((line) => {
    assert.ok(line === 'ok' || line === 'bad', line);
    return line === 'ok';
  });

// Node imports a private key from its seed through the seed-only PKCS#8 form.
const PKCS8_SEED_PREFIX = Buffer.from('3034020100300b060960864801650304031204228020', 'hex');
function nodePrivate(seed) {
  const der = Buffer.concat([PKCS8_SEED_PREFIX, seed]);
  return crypto.createPrivateKey({ key: der, format: 'der', type: 'pkcs8' });
}
function nodePublicBytes(key) {
  return Buffer.from(crypto.createPublicKey(key).export({ format: 'jwk' }).pub, 'base64url');
}
function nodePublic(pk) {
  return crypto.createPublicKey({
    key: { kty: 'AKP', alg: 'ML-DSA-65', pub: Buffer.from(pk).toString('base64url') },
    format: 'jwk',
  });
}
// OpenSSL's verdict; an exception (such as for a context over 255 bytes) is a refusal.
function nodeVerify(pk, msg, ctx, sig) {
  try {
    return crypto.verify(null, msg, { key: nodePublic(pk), context: ctx }, sig);
  } catch {
    return false;
  }
}
function nobleVerify(pk, msg, ctx, sig) {
  try {
    return ml_dsa65.verify(sig, msg, pk, { context: ctx });
  } catch {
    return false;
  }
}

const seeds = [Buffer.alloc(32), Buffer.alloc(32, 0xff), ...Array.from({ length: 6 }, () => crypto.randomBytes(32))];
const messages = [Buffer.alloc(0), Buffer.from('a letter'), crypto.randomBytes(1000), crypto.randomBytes(70000)];
const contexts = [Buffer.alloc(0), Buffer.from('ulvane-letter-v1'), crypto.randomBytes(255)];

test('public keys from the same seeds agree', () => {
  const ours = ourKeys(seeds);
  seeds.forEach((seed, i) => {
    assert.equal(ours[i].length, 1952);
    assert.equal(hex(ours[i]), hex(nodePublicBytes(nodePrivate(seed))), `seed ${i} vs OpenSSL`);
    assert.equal(hex(ours[i]), hex(ml_dsa65.keygen(seed).publicKey), `seed ${i} vs noble`);
  });
});

test('our signatures verify on OpenSSL and noble; deterministic and given randomness match noble', () => {
  const pks = ourKeys(seeds);
  const reqs = [];
  seeds.forEach((seed, i) =>
    messages.forEach((msg, j) => {
      const ctx = contexts[(i + j) % contexts.length];
      const rnd = j % 2 === 0 ? Buffer.alloc(32) : crypto.randomBytes(32);
      reqs.push({ seed, pk: pks[i], msg, ctx, rnd });
    }),
  );
  const sigs = ourSign(reqs);
  reqs.forEach((r, k) => {
    assert.equal(sigs[k].length, 3309);
    assert.ok(nodeVerify(r.pk, r.msg, r.ctx, sigs[k]), `OpenSSL refused request ${k}`);
    assert.ok(nobleVerify(r.pk, r.msg, r.ctx, sigs[k]), `noble refused request ${k}`);
    const sk = ml_dsa65.keygen(r.seed).secretKey;
    const theirs = ml_dsa65.sign(r.msg, sk, { context: r.ctx, extraEntropy: r.rnd });
    assert.equal(hex(sigs[k]), hex(theirs), `request ${k} differs from noble`);
  });
});

test('OpenSSL and noble signatures verify on ours', () => {
  const pks = ourKeys(seeds);
  const reqs = [];
  seeds.forEach((seed, i) => {
    const key = nodePrivate(seed);
    const sk = ml_dsa65.keygen(seed).secretKey;
    messages.forEach((msg, j) => {
      const ctx = contexts[(i + 2 * j) % contexts.length];
      reqs.push({ pk: pks[i], msg, ctx, sig: crypto.sign(null, msg, { key, context: ctx }) });
      reqs.push({ pk: pks[i], msg, ctx, sig: ml_dsa65.sign(msg, sk, { context: ctx }) });
    });
  });
  assert.ok(ourVerify(reqs).every((ok) => ok));
});

test('tampered signatures, messages and contexts fail everywhere', () => {
  const seed = seeds[2];
  const [pk] = ourKeys([seed]);
  const msg = Buffer.from('pay 100 to alice');
  const ctx = Buffer.from('ulvane-request-v1');
  const sig = crypto.sign(null, msg, { key: nodePrivate(seed), context: ctx });
  const flip = (b, i, bit) => {
    const c = Buffer.from(b);
    c[i] ^= 1 << bit;
    return c;
  };
  const cases = [
    { msg, ctx, sig: flip(sig, 0, 0) },
    { msg, ctx, sig: flip(sig, 47, 7) },
    { msg, ctx, sig: flip(sig, 1500, 3) },
    { msg, ctx, sig: flip(sig, 3247, 5) },
    { msg: flip(msg, 4, 1), ctx, sig },
    { msg, ctx: flip(ctx, 0, 0), sig },
    { msg, ctx: Buffer.alloc(0), sig },
    { msg: Buffer.concat([msg, Buffer.from([0])]), ctx, sig },
  ].map((c) => ({ ...c, pk }));
  assert.deepEqual(ourVerify(cases), cases.map(() => false));
  for (const c of cases) {
    assert.equal(nodeVerify(c.pk, c.msg, c.ctx, c.sig), false);
    assert.equal(nobleVerify(c.pk, c.msg, c.ctx, c.sig), false);
  }
  assert.deepEqual(ourVerify([{ pk, msg, ctx, sig }]), [true]);
});

// z coefficient `index` (over all five polynomials) written as the 20-bit field gamma1 - z.
function setZ(sig, index, z) {
  const s = Buffer.from(sig);
  const v = (GAMMA1 - z) >>> 0;
  for (let b = 0; b < 20; b++) {
    const bit = 48 * 8 + 20 * index + b;
    const mask = 1 << bit % 8;
    s[bit >> 3] = ((v >> b) & 1) !== 0 ? s[bit >> 3] | mask : s[bit >> 3] & ~mask;
  }
  return s;
}

function hintRowWithTwo(sig) {
  const counts = Array.from({ length: 6 }, (_, i) => sig[HINTS + OMEGA + i]);
  let row = 0;
  while (row < 5 && counts[row] - (row ? counts[row - 1] : 0) < 2) row++;
  return { counts, row, start: row ? counts[row - 1] : 0 };
}
const suitableForHintCases = (sig) => sig[HINTS + OMEGA + 5] < OMEGA && hintRowWithTwo(sig).row < 5;

// Malformed encodings of an otherwise valid signature; each must get the same
// verdict from us as from OpenSSL.
function malformedCases(sig) {
  const y = (s) => s.subarray(HINTS);
  const { counts, row, start } = hintRowWithTwo(sig);
  const used = counts[5];
  const edit = (f) => {
    const s = Buffer.from(sig);
    f(y(s));
    return s;
  };
  const cases = {
    'z at gamma1 - beta': setZ(sig, 17, GAMMA1 - BETA),
    'z at -(gamma1 - beta)': setZ(sig, 300, -(GAMMA1 - BETA)),
    'z at gamma1': setZ(sig, 1279, GAMMA1),
    'z at gamma1 - beta - 1': setZ(sig, 5, GAMMA1 - BETA - 1),
    'hint padding not zero': edit((h) => (h[OMEGA - 1] = 1)),
    'hint count above omega': edit((h) => (h[OMEGA + 5] = OMEGA + 1)),
    'hint counts decreasing': edit((h) => (h[OMEGA + row + 1] = counts[row] - 1)),
    'hint positions out of order': edit((h) => ([h[start], h[start + 1]] = [h[start + 1], h[start]])),
    'hint position repeated': edit((h) => {
      for (let i = used; i > start; i--) h[i] = h[i - 1];
      for (let r = row; r < 6; r++) h[OMEGA + r]++;
    }),
    'one byte short': sig.subarray(0, sig.length - 1),
    'one byte long': Buffer.concat([sig, Buffer.alloc(1)]),
    empty: Buffer.alloc(0),
  };
  return cases;
}

test('malformed signatures and contexts: our verdicts equal OpenSSL (and noble)', () => {
  const reqs = [];
  const names = [];
  for (const seed of seeds.slice(0, 4)) {
    const [pk] = ourKeys([seed]);
    const msg = crypto.randomBytes(64);
    const ctx = Buffer.from('ctx');
    // Hedged signing gives a fresh signature each time: take one with a spare
    // hint slot and a row of at least two hints.
    let sig;
    do sig = crypto.sign(null, msg, { key: nodePrivate(seed), context: ctx });
    while (!suitableForHintCases(sig));
    for (const [name, bad] of Object.entries(malformedCases(sig))) {
      reqs.push({ pk, msg, ctx, sig: bad });
      names.push(name);
    }
    reqs.push({ pk, msg, ctx: Buffer.alloc(256, 1), sig });
    names.push('context of 256 bytes');
    reqs.push({ pk, msg, ctx, sig });
    names.push('unchanged');
  }
  const ours = ourVerify(reqs);
  reqs.forEach((r, k) => {
    const theirs = nodeVerify(r.pk, r.msg, r.ctx, r.sig);
    assert.equal(ours[k], theirs, `${names[k]}: ours ${ours[k]}, OpenSSL ${theirs}`);
    assert.equal(nobleVerify(r.pk, r.msg, r.ctx, r.sig), theirs, `${names[k]}: noble`);
    assert.equal(ours[k], names[k] === 'unchanged', names[k]);
  });
});

test('public keys of the wrong length are refused by both sides', () => {
  const [pk] = ourKeys([seeds[0]]);
  for (const bad of [pk.subarray(0, 1951), Buffer.concat([pk, Buffer.alloc(1)]), Buffer.alloc(0)]) {
    const [answer] = pqtool('verify', [[bad, Buffer.from('m'), Buffer.alloc(0), Buffer.alloc(3309)]]);
    assert.match(answer, /^error: /);
    assert.throws(() => nodePublic(bad));
  }
});

test('line protocol: malformed requests answer an error and processing goes on', () => {
  const seed = hex(seeds[1]);
  const input = ['zz', '', `${seed} extra`, seed, `${seed.slice(2)}`, seed.toUpperCase()].join('\n') + '\n';
  const run = spawnSync(PQTOOL, ['mldsa65', 'keygen'], { input });
  assert.equal(run.status, 0);
  const lines = run.stdout.toString().trimEnd().split('\n');
  const pk = hex(ml_dsa65.keygen(seeds[1]).publicKey);
  assert.equal(lines.length, 6);
  assert.match(lines[0], /^error: /);
  assert.match(lines[1], /^error: /);
  assert.match(lines[2], /^error: /);
  assert.equal(lines[3], pk);
  assert.match(lines[4], /^error: /);
  assert.equal(lines[5], pk);

  const sign = spawnSync(PQTOOL, ['mldsa65', 'sign'], {
    input: `${seed} - ${hex(Buffer.alloc(256))} ${hex(Buffer.alloc(32))}\n${seed} - - 00\n${seed} - - ${hex(Buffer.alloc(32))}\n`,
  });
  const answers = sign.stdout.toString().trimEnd().split('\n');
  assert.match(answers[0], /^error: /);
  assert.match(answers[1], /^error: /);
  const sk = ml_dsa65.keygen(seeds[1]).secretKey;
  assert.equal(answers[2], hex(ml_dsa65.sign(Buffer.alloc(0), sk, { extraEntropy: false })));
});
