// The peer of bench/tls.cc: a Node 26 HTTPS server with the same group
// (X25519MLKEM768 only, TLS 1.3) and certificate as ours, answering "hello".
// Usage: node tls_peer.mjs CERT KEY; prints "listening PORT", ends when
// standard input closes.
import https from 'node:https';
import { readFileSync } from 'node:fs';

const [cert, key] = process.argv.slice(2).map((p) => readFileSync(p));
const server = https.createServer(
  { cert, key, ecdhCurve: 'X25519MLKEM768', minVersion: 'TLSv1.3', keepAliveTimeout: 120000 },
  (req, res) => {
    res.setHeader('Content-Type', 'text/plain; charset=utf-8');
    res.end('hello');
  },
);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
