// A small ACME certificate authority for one order, offering only the
// TLS-ALPN-01 challenge, run by acme_test.cc under Node 26. It checks every
// request's ES256 signature and nonce, and validates the challenge as
// RFC 8737 asks: a TLS 1.3 handshake with X25519MLKEM768 to the HTTPS port,
// SNI the domain, ALPN "acme-tls/1" alone, then a self-signed certificate for
// exactly that name whose critical acmeIdentifier extension holds the
// SHA-256 of the key authorization. The finished order is signed with the
// openssl command.
//
// Usage: node acme_alpn_ca.mjs CERT KEY CA_CERT CA_KEY HTTPS_PORT DOMAIN WORKDIR
// Prints "port N" once it listens on 127.0.0.1:N; logs every check.
import { createHash, createPublicKey, verify, randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import tls from 'node:tls';

const [cert, key, caCert, caKey, httpsPort, domain, workdir] = process.argv.slice(2);
const b64u = (b) => Buffer.from(b).toString('base64url');
const sha256 = (b) => createHash('sha256').update(b).digest();
let base = '';
const nonces = new Set();
const newNonce = () => {
  const n = b64u(randomBytes(16));
  nonces.add(n);
  return n;
};
let accountJwk = null;
const token = b64u(randomBytes(32));
const state = { authz: 'pending', order: 'pending', chall: 'pending', error: null, chain: '' };

function thumbprint(jwk) {
  return b64u(sha256(JSON.stringify({ crv: jwk.crv, kty: jwk.kty, x: jwk.x, y: jwk.y })));
}

// The acmeIdentifier extension as DER: OID 1.3.6.1.5.5.7.1.31, critical
// TRUE, extnValue OCTET STRING { OCTET STRING (32 bytes) }.
function acmeIdentifier(keyAuth) {
  return Buffer.concat([
    Buffer.from('06082b0601050507011f0101ff04220420', 'hex'),
    sha256(keyAuth),
  ]);
}

function validate() {
  const keyAuth = `${token}.${thumbprint(accountJwk)}`;
  const s = tls.connect({
    host: '127.0.0.1', port: Number(httpsPort), servername: domain,
    ALPNProtocols: ['acme-tls/1'], ecdhCurve: 'X25519MLKEM768',
    minVersion: 'TLSv1.3', rejectUnauthorized: false,
  });
  const fail = (why) => {
    console.log(`validation failed: ${why}`);
    state.chall = 'invalid'; state.authz = 'invalid'; state.order = 'invalid'; state.error = why;
    s.destroy();
  };
  s.on('error', (e) => fail(`handshake: ${e.message}`));
  s.on('secureConnect', () => {
    if (s.alpnProtocol !== 'acme-tls/1') return fail(`alpn ${s.alpnProtocol}`);
    const x = s.getPeerX509Certificate();
    if (x.subjectAltName !== `DNS:${domain}`) return fail(`san ${x.subjectAltName}`);
    if (!x.verify(x.publicKey)) return fail('not self-signed');
    const want = acmeIdentifier(keyAuth);
    const at = x.raw.indexOf(want);
    if (at < 0) return fail('no critical acmeIdentifier with the key authorization digest');
    if (x.raw.indexOf(want.subarray(0, 10), at + 1) >= 0) return fail('two acmeIdentifiers');
    console.log('validation ok: alpn, X25519MLKEM768, san, critical acmeIdentifier');
    state.chall = 'valid'; state.authz = 'valid'; state.order = 'ready';
    s.destroy();
  });
}

function finalize(csrB64u) {
  const der = Buffer.from(csrB64u, 'base64url');
  const pem = `-----BEGIN CERTIFICATE REQUEST-----\n${der.toString('base64').replace(/.{64}/g, '$&\n')}\n-----END CERTIFICATE REQUEST-----\n`;
  writeFileSync(`${workdir}/order.csr`, pem);
  const leaf = execFileSync('/usr/bin/openssl', ['x509', '-req', '-in', `${workdir}/order.csr`,
    '-CA', caCert, '-CAkey', caKey, '-set_serial', '7', '-days', '30', '-copy_extensions', 'copy']);
  state.chain = leaf.toString() + readFileSync(caCert, 'utf8');
  state.order = 'valid';
}

function answer(res, status, body, headers = {}) {
  res.writeHead(status, { 'Replay-Nonce': newNonce(), ...headers });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}
const problem = (res, type, detail) =>
  answer(res, 400, { type: `urn:ietf:params:acme:error:${type}`, detail },
    { 'Content-Type': 'application/problem+json' });

function orderBody() {
  return {
    status: state.order, identifiers: [{ type: 'dns', value: domain }],
    authorizations: [`${base}/authz/1`], finalize: `${base}/finalize/1`,
    ...(state.order === 'valid' ? { certificate: `${base}/cert/1` } : {}),
  };
}

const server = https.createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
  const path = req.url;
  if (req.method === 'GET' && path === '/dir') {
    return answer(res, 200, { newNonce: `${base}/nonce`, newAccount: `${base}/acct`, newOrder: `${base}/order` });
  }
  if (req.method === 'HEAD' && path === '/nonce') return answer(res, 200, '');
  if (req.method !== 'POST') return answer(res, 405, '');
  let raw = '';
  req.on('data', (d) => { raw += d; });
  req.on('end', () => {
    if (req.headers['content-type'] !== 'application/jose+json') return problem(res, 'malformed', 'content type');
    const jws = JSON.parse(raw);
    const prot = JSON.parse(Buffer.from(jws.protected, 'base64url'));
    if (!nonces.delete(prot.nonce)) return problem(res, 'badNonce', 'unknown nonce');
    if (prot.alg !== 'ES256' || prot.url !== `${base}${path}`) return problem(res, 'malformed', 'alg or url');
    if (!!prot.jwk === !!prot.kid) return problem(res, 'malformed', 'jwk xor kid');
    if (prot.jwk && path !== '/acct') return problem(res, 'malformed', 'jwk outside newAccount');
    const jwk = prot.jwk ?? (prot.kid === `${base}/acct/1` ? accountJwk : null);
    if (!jwk) return problem(res, 'accountDoesNotExist', 'kid');
    const ok = verify('sha256', Buffer.from(`${jws.protected}.${jws.payload}`),
      { key: createPublicKey({ key: jwk, format: 'jwk' }), dsaEncoding: 'ieee-p1363' },
      Buffer.from(jws.signature, 'base64url'));
    if (!ok) return problem(res, 'malformed', 'bad signature');
    const payload = jws.payload === '' ? null : JSON.parse(Buffer.from(jws.payload, 'base64url'));
    console.log(`ok ${path}`);
    switch (path) {
      case '/acct':
        if (payload.termsOfServiceAgreed !== true || payload.contact) return problem(res, 'malformed', 'terms/contact');
        accountJwk = prot.jwk;
        return answer(res, 201, { status: 'valid' }, { Location: `${base}/acct/1` });
      case '/order':
        if (JSON.stringify(payload.identifiers) !== JSON.stringify([{ type: 'dns', value: domain }])) {
          return problem(res, 'rejectedIdentifier', JSON.stringify(payload.identifiers));
        }
        return answer(res, 201, orderBody(), { Location: `${base}/order/1` });
      case '/order/1':
        return answer(res, 200, orderBody());
      case '/authz/1':
        return answer(res, 200, {
          status: state.authz, identifier: { type: 'dns', value: domain },
          challenges: [{ type: 'tls-alpn-01', url: `${base}/chall/1`, token, status: state.chall,
            ...(state.error ? { error: { detail: state.error } } : {}) }],
        });
      case '/chall/1':
        if (state.chall === 'pending' && payload && Object.keys(payload).length === 0) {
          state.chall = 'processing';
          validate();
        }
        return answer(res, 200, { type: 'tls-alpn-01', url: `${base}/chall/1`, token, status: state.chall });
      case '/finalize/1':
        if (state.order !== 'ready') return problem(res, 'orderNotReady', state.order);
        finalize(payload.csr);
        return answer(res, 200, orderBody());
      case '/cert/1':
        return answer(res, 200, state.chain, { 'Content-Type': 'application/pem-certificate-chain' });
      default:
        return answer(res, 404, '');
    }
  });
});
server.listen(0, '127.0.0.1', () => {
  base = `https://127.0.0.1:${server.address().port}`;
  console.log(`port ${server.address().port}`);
});
