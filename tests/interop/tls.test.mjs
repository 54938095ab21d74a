// Post-quantum TLS against Node 26 (OpenSSL 3.5), both directions. Our side
// is `pqtool tls` (env PQTOOL): its server speaks TLS 1.3 with X25519MLKEM768
// only; its client offers the groups it is given. Certificates are made here
// by the openssl command: a test CA and a leaf for 127.0.0.1.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import https from 'node:https';
import tls from 'node:tls';
import { once } from 'node:events';
import { makePki, startOurServer } from './tls_support.mjs';

const PQTOOL = process.env.PQTOOL;
assert.ok(PQTOOL, 'PQTOOL must name the pqtool binary');

let dir, pki, ours;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'ulvane-tls-'));
  pki = makePki(dir);
  ours = await startOurServer(PQTOOL, pki.leafCertPath, pki.leafKeyPath);
});

after(() => {
  ours?.stop();
  rmSync(dir, { recursive: true, force: true });
});

// One TLS connection from Node to our server; resolves with the negotiated
// details and the answer to GET /hello, or rejects with the handshake error.
function nodeGet(options) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({
      host: '127.0.0.1',
      port: ours.port,
      ca: pki.caCert,
      servername: 'localhost',
      ALPNProtocols: ['http/1.1'],
      ...options,
    });
    socket.setTimeout(10000, () => socket.destroy(new Error('timeout')));
    let data = '';
    socket.on('secureConnect', () => {
      socket.write('GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n');
    });
    socket.on('data', (d) => (data += d));
    socket.on('end', () => resolve({ data }));
    socket.on('error', reject);
  });
}

test('our server accepts Node 26 offering X25519MLKEM768', async () => {
  const got = await nodeGet({ ecdhCurve: 'X25519MLKEM768', minVersion: 'TLSv1.3' });
  assert.match(got.data, /^HTTP\/1\.1 200 OK\r\n/);
  assert.ok(got.data.endsWith('\r\n\r\nhello'), got.data);
});

test('our server accepts Node 26 offering X25519 first and the hybrid too', async () => {
  const got = await nodeGet({ ecdhCurve: 'X25519:X25519MLKEM768' });
  assert.ok(got.data.endsWith('hello'), got.data);
});

test('our server refuses Node 26 offering only X25519', async () => {
  await assert.rejects(nodeGet({ ecdhCurve: 'X25519' }), /handshake failure|alert/i);
});

test('our server refuses TLS 1.2 clients', async () => {
  for (const ecdhCurve of ['X25519', 'P-256']) {
    await assert.rejects(nodeGet({ ecdhCurve, maxVersion: 'TLSv1.2' }), /protocol version|alert|unsupported/i);
  }
});

// A Node HTTPS server limited to the given group; resolves with its port.
async function nodeServer(ecdhCurve) {
  const server = https.createServer(
    { cert: pki.leafCert, key: pki.leafKey, ecdhCurve, minVersion: 'TLSv1.3' },
    (req, res) => res.end(`node ${req.url}`),
  );
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return server;
}

function ourGet(url, groups) {
  return new Promise((resolve) => {
    const args = ['tls', 'get', url, pki.caPath];
    if (groups) args.push(groups);
    const child = spawn(PQTOOL, args);
    let out = '', err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('close', (status) => resolve({ status, out, err }));
  });
}

test('our client reaches a Node 26 server limited to X25519MLKEM768', async () => {
  const server = await nodeServer('X25519MLKEM768');
  try {
    const got = await ourGet(`https://127.0.0.1:${server.address().port}/x?y=1`);
    assert.equal(got.status, 0, got.err);
    assert.equal(got.out, '200 node /x?y=1\n');
  } finally {
    server.close();
  }
});

test('our client fails against a Node 26 server limited to X25519', async () => {
  const server = await nodeServer('X25519');
  try {
    const got = await ourGet(`https://127.0.0.1:${server.address().port}/`);
    assert.equal(got.status, 1);
    assert.match(got.err, /pqtool tls: GET https:/);
  } finally {
    server.close();
  }
});

test('our client trusts only the given CA file', async () => {
  const server = await nodeServer('X25519MLKEM768');
  const otherDir = mkdtempSync(join(tmpdir(), 'ulvane-tls-other-'));
  try {
    const other = makePki(otherDir);
    const got = await new Promise((resolve) => {
      const child = spawn(PQTOOL, ['tls', 'get', `https://127.0.0.1:${server.address().port}/`, other.caPath]);
      let err = '';
      child.stderr.on('data', (d) => (err += d));
      child.on('close', (status) => resolve({ status, err }));
    });
    assert.equal(got.status, 1, 'a certificate from another CA must be refused');
  } finally {
    server.close();
    rmSync(otherDir, { recursive: true, force: true });
  }
});
