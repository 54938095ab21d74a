// A small mail world for the browser tests and benchmarks: a real
// `ulvane serve` on loopback over our post-quantum TLS with a test CA,
// mailboxes made by `ulvane join` in homes of their own and registered with
// `ulvane user add`, letters and notes through `ulvane mcp`, and the local
// mail page through `ulvane ui --print`.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { connectable, freePort } from '../interop/loopback.mjs';
import { makePki } from '../interop/tls_support.mjs';

export const SERVER = 'example.org';

export function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...options });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

export class MailWorld {
  /**
   * Starts `serve` (the executable serveBin, ulvane by default) with the
   * extra flags and environment given, in a fresh temporary folder.
   */
  static async start({ ulvane, serveBin = ulvane, serveArgs = [], serveEnv = {}, prefix = 'ulvane-world-' }) {
    const world = new MailWorld(ulvane, mkdtempSync(join(tmpdir(), prefix)));
    const port = await freePort();
    world.origin = `https://localhost:${port}`;
    const log = join(world.dir, 'serve.log');
    world.serve = spawn(
      serveBin,
      ['serve', '--name', SERVER, '--domain', 'localhost', '--cert', world.pki.fullchainPath, '--key', world.pki.leafKeyPath,
        '--listen', `127.0.0.1:${port}`, '--db', world.db, ...serveArgs],
      { stdio: ['ignore', 'ignore', openSync(log, 'w')], env: { ...process.env, ...serveEnv } },
    );
    for (let i = 0; !(await connectable(port)); i++) {
      assert.ok(world.serve.exitCode === null && i < 300, `serve did not start: ${readFileSync(log, 'utf8')}`);
      await sleep(50);
    }
    return world;
  }

  constructor(ulvane, dir) {
    this.ulvane = ulvane;
    this.dir = dir;
    this.pki = makePki(dir);
    this.db = join(dir, 'mail.db');
    this.uis = [];
  }

  address = (name) => `${name}@${SERVER}`;
  home = (name) => join(this.dir, name);
  keyPub = (name) => join(this.home(name), '.ulvane', 'key.pub');
  env = (name) => ({ ...process.env, HOME: this.home(name), TMPDIR: this.dir, LC_ALL: 'C', LANG: 'C' });

  /**
   * Makes a box's key in its home (a new one replaces the old) and registers
   * it unless told not to; returns the key's fingerprint.
   */
  joinBox(name, { register = true } = {}) {
    rmSync(join(this.home(name), '.ulvane'), { recursive: true, force: true });
    mkdirSync(this.home(name), { mode: 0o700, recursive: true });
    const out = run(this.ulvane, ['join', this.address(name)], { env: this.env(name) });
    if (register) this.addBox(name);
    return /^Fingerprint: (\S+)$/m.exec(out)[1];
  }

  addBox(name) {
    run(this.ulvane, ['user', 'add', this.keyPub(name), '--name', SERVER, '--db', this.db]);
  }

  delBox(name) {
    run(this.ulvane, ['user', 'del', this.address(name), '--db', this.db]);
  }

  /**
   * Calls tools of one box's `ulvane mcp` (JSON-RPC lines on stdio), each a
   * [name, arguments] pair; resolves with the text of each answer.
   */
  async tools(name, calls) {
    const child = spawn(this.ulvane, ['mcp', '--server', this.origin, '--ca', this.pki.caPath], {
      env: this.env(name),
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    const call = async (message) => {
      child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
      if (message.id === undefined) return null;
      const { value } = await lines.next();
      const answer = JSON.parse(value);
      assert.equal(answer.id, message.id, value);
      assert.ok(answer.result && !answer.result.isError, value);
      return answer.result;
    };
    await call({
      id: 0,
      method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'mail-world', version: '1' } },
    });
    await call({ method: 'notifications/initialized' });
    const texts = [];
    let id = 1;
    for (const [tool, args] of calls) {
      const result = await call({ id: id++, method: 'tools/call', params: { name: tool, arguments: args } });
      texts.push(result.content.map((c) => c.text).join('\n'));
    }
    child.stdin.end();
    await new Promise((resolve) => child.once('exit', resolve));
    return texts;
  }

  /** Sends letters from one box; a letter's fields default to a short notice. */
  send(from, letters) {
    return this.tools(from, letters.map((letter) => ['send_mail', { action: 'просто для сведения', body: 'Hello.', ...letter }]));
  }

  /**
   * `ulvane ui --print` of the box, on this world's server unless another is
   * given; resolves with its link and origin.
   */
  async startUi(name, { server = this.origin } = {}) {
    const child = spawn(this.ulvane, ['ui', '--print', '--server', server, '--ca', this.pki.caPath], {
      env: this.env(name),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const ui = { child, stop: () => child.kill('SIGKILL') };
    this.uis.push(ui);
    for (let i = 0; i < 400; i++) {
      const m = /(http:\/\/127\.0\.0\.1:\d+)\/#[A-Za-z0-9_-]+/.exec(out);
      if (m) return { ...ui, link: m[0], origin: m[1] };
      assert.equal(child.exitCode, null, `ui ended: ${out}`);
      await sleep(50);
    }
    throw new Error(`no link: ${out}`);
  }

  stop() {
    for (const ui of this.uis) ui.stop();
    this.serve?.kill('SIGKILL');
    rmSync(this.dir, { recursive: true, force: true });
  }
}
