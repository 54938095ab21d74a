// Shared by the TLS interop tests and the TLS benchmark's peer: a test PKI
// made with the openssl command, and our server run through `pqtool tls serve`.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

// A test CA and a P-256 leaf for 127.0.0.1 and localhost signed by it. The
// leaf's chain file (fullchain.pem) carries the CA after the leaf.
export function makePki(dir) {
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const p = (name) => join(dir, name);
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', p('ca.key'), '-out', p('ca.pem'), '-days', '2', '-subj', '/CN=ulvane test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', p('leaf.key'), '-out', p('leaf.csr'), '-subj', '/CN=localhost');
  writeFileSync(p('ext.cnf'),
    'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' +
    'keyUsage=critical,digitalSignature\n');
  openssl('x509', '-req', '-in', p('leaf.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'),
    '-CAcreateserial', '-out', p('leaf.pem'), '-days', '2', '-extfile', p('ext.cnf'));
  const leafCert = readFileSync(p('leaf.pem'), 'utf8');
  const caCert = readFileSync(p('ca.pem'), 'utf8');
  writeFileSync(p('fullchain.pem'), leafCert + caCert);
  return {
    caPath: p('ca.pem'),
    caCert,
    leafCertPath: p('leaf.pem'),
    fullchainPath: p('fullchain.pem'),
    leafKeyPath: p('leaf.key'),
    leafCert,
    leafKey: readFileSync(p('leaf.key'), 'utf8'),
  };
}

// Starts `pqtool tls serve` with the chain and key files; resolves with its
// port and a function that stops it.
export function startOurServer(pqtool, certPath, keyPath) {
  const child = spawn(pqtool, ['tls', 'serve', certPath, keyPath], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const m = /^listening (\d+)$/.exec(line);
      if (!m) return reject(new Error(`pqtool tls serve said: ${line}`));
      resolve({ port: Number(m[1]), stop: () => child.stdin.end() });
    });
    child.once('exit', (code) => reject(new Error(`pqtool tls serve exited with ${code}`)));
  });
}
