// ML-KEM-768 against two independent implementations: Node's OpenSSL 3.5 and
// @noble/post-quantum. Our side is build/pqtool (env PQTOOL) over its line
// protocol: same keys from the same seeds, the same ciphertexts and secrets
// from the same m as noble, each side's ciphertexts decapsulated by the
// others, the same implicit-rejection secrets for tampered ciphertexts, and
// our verdicts on malformed keys and lengths equal to OpenSSL's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const PQTOOL = process.env.PQTOOL;
assert.ok(PQTOOL, 'PQTOOL must name the pqtool binary');

const EK = 1184;
const DK = 2400;
const CT = 1088;
const S_BYTES = 1152; // the secret vector at the start of dk

const hex = (b) => (b.length === 0 ? '-' : Buffer.from(b).toString('hex'));
const unhex = (s) => (s === '-' ? Buffer.alloc(0) : Buffer.from(s, 'hex'));

// Sends one request per line and returns the answer lines, split in fields.
function pqtool(op, requests) {
  const input = requests.map((fields) => fields.map(hex).join(' ')).join('\n') + '\n';
  const run = spawnSync(PQTOOL, ['mlkem768', op], { input, maxBuffer: 1 << 28 });
  assert.equal(run.status, 0, run.stderr.toString());
  const lines = run.stdout.toString().split('\n');
  assert.equal(lines.pop(), '');
  assert.equal(lines.length, requests.length);
  return lines;
}
const fieldsOf = (line) => {
  assert.ok(!line.startsWith('error:'), line);
  return line.split(' ').map(unhex);
};
const ourKeys = (seeds) =>
  pqtool('keygen', seeds.map((s) => [s.subarray(0, 32), s.subarray(32)])).map((l) => {
    const [ek, dk] = fieldsOf(l);
    return { ek, dk };
  });
const ourEncaps = (reqs) =>
  pqtool('encaps', reqs.map((r) => [r.ek, r.m])).map((l) => {
    const [ct, ss] = fieldsOf(l);
    return { ct, ss };
  });
// Secrets, or null where pqtool answered an error.
const ourDecaps = (reqs) =>
  pqtool('decaps', reqs.map((r) => [r.dk, r.ct])).map((l) => (l.startsWith('error:') ? null : unhex(l)));

// Node's keys: the private key from its 64-byte seed, the public one from raw bytes.
const nodePrivate = (seed) =>
  crypto.createPrivateKey({ key: seed, format: 'raw-seed', asymmetricKeyType: 'ml-kem-768' });
const nodePublic = (ek) => crypto.createPublicKey({ key: ek, format: 'raw-public', asymmetricKeyType: 'ml-kem-768' });
// The expanded 2400-byte key in PKCS#8 (the expandedKey choice), which OpenSSL checks on import.
function nodePrivateExpanded(dk) {
  const len = (n) => Buffer.from([0x82, n >> 8, n & 0xff]);
  const inner = Buffer.concat([Buffer.from([0x04]), len(dk.length), dk]);
  const body = Buffer.concat([
    Buffer.from('020100300b0609608648016503040402', 'hex'),
    Buffer.from([0x04]),
    len(inner.length),
    inner,
  ]);
  const der = Buffer.concat([Buffer.from([0x30]), len(body.length), body]);
  return crypto.createPrivateKey({ key: der, format: 'der', type: 'pkcs8' });
}
// OpenSSL's verdict: a secret, or null when it refuses.
function nodeDecaps(dk, ct) {
  try {
    return crypto.decapsulate(nodePrivateExpanded(dk), ct);
  } catch {
    return null;
  }
}
function nodeAcceptsEk(ek) {
  try {
    crypto.encapsulate(nodePublic(ek));
    return true;
  } catch {
    return false;
  }
}

const seeds = [Buffer.alloc(64), Buffer.alloc(64, 0xff), ...Array.from({ length: 6 }, () => crypto.randomBytes(64))];

test('keys from the same seeds agree', () => {
  const ours = ourKeys(seeds);
  seeds.forEach((seed, i) => {
    assert.equal(ours[i].ek.length, EK);
    assert.equal(ours[i].dk.length, DK);
    const noble = ml_kem768.keygen(seed);
    assert.equal(hex(ours[i].ek), hex(noble.publicKey), `seed ${i}: ek vs noble`);
    assert.equal(hex(ours[i].dk), hex(noble.secretKey), `seed ${i}: dk vs noble`);
    const openssl = crypto.createPublicKey(nodePrivate(seed)).export({ format: 'raw-public' });
    assert.equal(hex(ours[i].ek), hex(openssl), `seed ${i}: ek vs OpenSSL`);
  });
});

test('encapsulation with a given m matches noble, and decapsulates on noble and OpenSSL', () => {
  const keys = ourKeys(seeds);
  const reqs = keys.flatMap((k, i) =>
    [Buffer.alloc(32), Buffer.alloc(32, 0xff), crypto.randomBytes(32)].map((m) => ({ ...k, seed: seeds[i], m })),
  );
  const encs = ourEncaps(reqs);
  reqs.forEach((r, j) => {
    assert.equal(encs[j].ct.length, CT);
    const noble = ml_kem768.encapsulate(r.ek, r.m);
    assert.equal(hex(encs[j].ct), hex(noble.cipherText), `request ${j}: ct vs noble`);
    assert.equal(hex(encs[j].ss), hex(noble.sharedSecret), `request ${j}: ss vs noble`);
    assert.equal(hex(ml_kem768.decapsulate(encs[j].ct, r.dk)), hex(encs[j].ss), `request ${j}: noble decaps`);
    assert.equal(hex(crypto.decapsulate(nodePrivate(r.seed), encs[j].ct)), hex(encs[j].ss), `request ${j}: OpenSSL decaps`);
  });
});

test("OpenSSL's and noble's ciphertexts decapsulate on ours", () => {
  const keys = ourKeys(seeds);
  const reqs = [];
  const want = [];
  keys.forEach((k) => {
    for (let n = 0; n < 3; n++) {
      const { ciphertext, sharedKey } = crypto.encapsulate(nodePublic(k.ek));
      reqs.push({ dk: k.dk, ct: ciphertext });
      want.push(sharedKey);
      const noble = ml_kem768.encapsulate(k.ek);
      reqs.push({ dk: k.dk, ct: noble.cipherText });
      want.push(noble.sharedSecret);
    }
  });
  ourDecaps(reqs).forEach((ss, j) => assert.equal(hex(ss), hex(want[j]), `ciphertext ${j}`));
});

test('tampered ciphertexts give the same rejection secret everywhere', () => {
  const seed = seeds[3];
  const [k] = ourKeys([seed]);
  const { ciphertext, sharedKey } = crypto.encapsulate(nodePublic(k.ek));
  const reqs = [0, 1, 500, 959, 960, 1000, CT - 1].map((i) => {
    const ct = Buffer.from(ciphertext);
    ct[i] ^= 1 << (i % 8);
    return { dk: k.dk, ct };
  });
  const ours = ourDecaps(reqs);
  reqs.forEach((r, j) => {
    assert.notEqual(hex(ours[j]), hex(sharedKey));
    assert.equal(hex(ours[j]), hex(crypto.decapsulate(nodePrivate(seed), r.ct)), `case ${j} vs OpenSSL`);
    assert.equal(hex(ours[j]), hex(ml_kem768.decapsulate(r.ct, k.dk)), `case ${j} vs noble`);
  });
});

// Sets the 12-bit coefficient i of an encoded vector in place.
function setCoefficient(buf, offset, i, value) {
  const p = offset + 3 * (i >> 1);
  if (i % 2 === 0) {
    buf[p] = value & 0xff;
    buf[p + 1] = (buf[p + 1] & 0xf0) | (value >> 8);
  } else {
    buf[p + 1] = (buf[p + 1] & 0x0f) | ((value & 0x0f) << 4);
    buf[p + 2] = value >> 4;
  }
  return buf;
}
const sha3 = (b) => crypto.createHash('sha3-256').update(b).digest();

test('malformed encapsulation keys: our verdicts equal OpenSSL', () => {
  const [k] = ourKeys([seeds[4]]);
  const cases = [
    { name: 'valid', ek: k.ek },
    { name: 'q - 1 at coefficient 0', ek: setCoefficient(Buffer.from(k.ek), 0, 0, 3328) },
    { name: 'q at coefficient 0', ek: setCoefficient(Buffer.from(k.ek), 0, 0, 3329) },
    { name: '4095 at coefficient 255', ek: setCoefficient(Buffer.from(k.ek), 0, 255, 4095) },
    { name: 'q at the last coefficient', ek: setCoefficient(Buffer.from(k.ek), 0, 767, 3329) },
    { name: 'one byte short', ek: k.ek.subarray(0, EK - 1) },
    { name: 'one byte long', ek: Buffer.concat([k.ek, Buffer.alloc(1)]) },
    { name: 'empty', ek: Buffer.alloc(0) },
  ];
  const ours = pqtool('encaps', cases.map((c) => [c.ek, Buffer.alloc(32, 7)]));
  cases.forEach((c, j) => {
    const accepted = !ours[j].startsWith('error:');
    assert.equal(accepted, nodeAcceptsEk(c.ek), `${c.name}: ours ${ours[j].slice(0, 40)}`);
  });
  assert.doesNotMatch(ours[0], /^error:/);
  assert.match(ours[2], /^error:/);
});

test('malformed decapsulation keys and ciphertexts: our verdicts equal OpenSSL', () => {
  const seed = seeds[5];
  const [k] = ourKeys([seed]);
  const { ciphertext } = crypto.encapsulate(nodePublic(k.ek));
  const withHash = (dk) => {
    sha3(dk.subarray(S_BYTES, S_BYTES + EK)).copy(dk, S_BYTES + EK);
    return dk;
  };
  const flip = (b, i) => {
    const c = Buffer.from(b);
    c[i] ^= 1;
    return c;
  };
  const cases = [
    { name: 'valid', dk: k.dk, ct: ciphertext },
    { name: 'hash byte flipped', dk: flip(k.dk, S_BYTES + EK + 5), ct: ciphertext },
    { name: 'ek inside dk changed', dk: flip(k.dk, S_BYTES + 100), ct: ciphertext },
    { name: 'z flipped', dk: flip(k.dk, DK - 1), ct: ciphertext },
    { name: 'secret coefficient 4095', dk: setCoefficient(Buffer.from(k.dk), 0, 10, 4095), ct: ciphertext },
    { name: 'secret coefficient q', dk: setCoefficient(Buffer.from(k.dk), 0, 767, 3329), ct: ciphertext },
    {
      name: 'ek coefficient q, hash recomputed',
      dk: withHash(setCoefficient(Buffer.from(k.dk), S_BYTES, 0, 3329)),
      ct: ciphertext,
    },
    { name: 'dk one byte short', dk: k.dk.subarray(0, DK - 1), ct: ciphertext },
    { name: 'dk one byte long', dk: Buffer.concat([k.dk, Buffer.alloc(1)]), ct: ciphertext },
    { name: 'ct one byte short', dk: k.dk, ct: ciphertext.subarray(0, CT - 1) },
    { name: 'ct one byte long', dk: k.dk, ct: Buffer.concat([ciphertext, Buffer.alloc(1)]) },
    { name: 'ct empty', dk: k.dk, ct: Buffer.alloc(0) },
  ];
  const ours = ourDecaps(cases);
  cases.forEach((c, j) => {
    const theirs = nodeDecaps(c.dk, c.ct);
    assert.equal(ours[j] === null, theirs === null, `${c.name}: ours ${ours[j] && hex(ours[j])}`);
    if (theirs !== null) assert.equal(hex(ours[j]), hex(theirs), c.name);
  });
  assert.notEqual(ours[0], null);
  assert.equal(ours[1], null);
});

test('malformed requests answer an error line and processing goes on', () => {
  const [k] = ourKeys([seeds[6]]);
  const good = `${hex(k.ek)} ${hex(Buffer.alloc(32))}`;
  const input = ['', 'zz 00', hex(k.ek), `${good} 00`, `${hex(k.ek)} -`, good].join('\n') + '\n';
  const run = spawnSync(PQTOOL, ['mlkem768', 'encaps'], { input });
  assert.equal(run.status, 0);
  const lines = run.stdout.toString().trimEnd().split('\n');
  assert.equal(lines.length, 6);
  lines.slice(0, 5).forEach((l, i) => assert.match(l, /^error: /, `line ${i}`));
  assert.match(lines[5], /^[0-9a-f]{2176} [0-9a-f]{64}$/);
});
