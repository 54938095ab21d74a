// Timing shared by the scripts that compare our code with OpenSSL's in Node:
// a loop over a function in this thread, and our own benchmark program run
// for its figures.
import { spawnSync } from 'node:child_process';

// Seconds of CPU time per measurement (env MIN_TIME, default 0.5).
export const MIN_TIME = Number(process.env.MIN_TIME ?? 0.5);

const threadCpuNs = () => {
  const u = process.threadCpuUsage();
  return (u.user + u.system) * 1e3;
};

// Nanoseconds per call of fn (thread CPU time and wall time), over at least
// MIN_TIME seconds of CPU time.
export function timeIt(fn) {
  for (let i = 0; i < 20; i++) fn();
  let n = 0;
  const wallStart = process.hrtime.bigint();
  const cpuStart = threadCpuNs();
  let cpu = 0;
  do {
    for (let i = 0; i < 20; i++) fn();
    n += 20;
    cpu = threadCpuNs() - cpuStart;
  } while (cpu < MIN_TIME * 1e9);
  return { cpu: cpu / n, wall: Number(process.hrtime.bigint() - wallStart) / n };
}

// Runs one of our benchmark programs for MIN_TIME seconds a benchmark, with
// these further flags (and environment), and returns nanoseconds per
// iteration (CPU and wall) by benchmark name.
export function runOurs(bench, args, env = process.env) {
  const run = spawnSync(bench, ['--benchmark_format=json', `--benchmark_min_time=${MIN_TIME}`, ...args], {
    maxBuffer: 1 << 24,
    env,
  });
  if (run.status !== 0) throw new Error(`${bench}: ${run.stderr}`);
  const scale = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 };
  const byName = {};
  for (const b of JSON.parse(run.stdout).benchmarks) {
    if (b.error_occurred) throw new Error(`${b.name}: ${b.error_message}`);
    byName[b.name] = { cpu: b.cpu_time * scale[b.time_unit], wall: b.real_time * scale[b.time_unit] };
  }
  return byName;
}

// Rounds (env ROUNDS, default 5) of ours() then openssl(), each giving
// {cpu, wall} by name; prints each round's CPU ratios to stderr, then a
// table of medians: for every row [label, our name, OpenSSL's name], both
// CPU times, their ratio, the median of the per-round ratios and the wall
// ratio.
export function compare(title, rows, ours, openssl) {
  const count = Number(process.env.ROUNDS ?? 5);
  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const rounds = [];
  for (let r = 0; r < count; r++) {
    const a = ours();
    const b = openssl();
    rounds.push({ ours: a, openssl: b });
    const line = rows.map(([row, mine, theirs]) => `${row} ${(a[mine].cpu / b[theirs].cpu).toFixed(2)}`).join('  ');
    console.error(`round ${r + 1}/${count}: ${line}`);
  }
  const width = Math.max(...rows.map(([row]) => row.length)) + 2;
  console.log(`${title}, ${count} rounds, medians (Node ${process.version}, OpenSSL ${process.versions.openssl})`);
  console.log(`${'operation'.padEnd(width)}  ours (us)  OpenSSL (us)   ratio  (per-round median)   wall ratio`);
  for (const [row, mine, theirs] of rows) {
    const o = median(rounds.map((x) => x.ours[mine].cpu));
    const p = median(rounds.map((x) => x.openssl[theirs].cpu));
    const rr = median(rounds.map((x) => x.ours[mine].cpu / x.openssl[theirs].cpu));
    const wall = median(rounds.map((x) => x.ours[mine].wall / x.openssl[theirs].wall));
    console.log(
      `${row.padEnd(width)} ${(o / 1e3).toFixed(1).padStart(10)} ${(p / 1e3).toFixed(1).padStart(13)} ` +
        `${(o / p).toFixed(2).padStart(7)} ${rr.toFixed(2).padStart(12)} ${wall.toFixed(2).padStart(18)}`,
    );
  }
}
