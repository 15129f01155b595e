// The addon's resident memory over many dictations in one process, 4 at a
// time, next to a baseline of the same run: the same dictations with glibc's
// default number of malloc arenas (MALLOC_ARENA_MAX at 8 per core, which the
// addon leaves alone when it is set). Each side runs in a child process that
// loads the deliverable (build/out). The dictations are WAV dictations on
// the backend route, against the loopback test backend of the build tree
// (ostrel_test_server, which answers each stream with its words).
//
//   node dictation_memory_bench.mjs [--dictations 300] [--rounds 3]
//
// Runs both sides side by side in each of at least 3 rounds and prints the
// RSS of each side every tenth of each round's run, then two "target |"
// lines: the RSS at the end, and its growth over the second half of the run,
// each the median of the rounds, with the ratio of those two medians.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

import { syntheticSpeech, writeWav } from '../test/fixtures/speech.mjs';
import { startServer } from '../test/ostrel_server.mjs';

const here = import.meta.dirname;
const buildDir = process.env.KAVLO_BUILD_DIR ?? path.resolve(here, '../../../build');
const arg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const total = Number(arg('--dictations', process.env.KAVLO_BENCH_DICTATIONS ?? 300));
const rounds = Math.max(3, Number(arg('--rounds', 3)) || 3);
const AT_ONCE = 4;
const mb = (bytes) => Math.round(bytes / 1048576);

async function child() {
  const require = createRequire(import.meta.url);
  const addon = require(path.join(buildDir, 'out', 'libkavlo_desktop.node'));
  const wav = process.env.KAVLO_BENCH_WAV;
  addon.initialize({ logLevel: 'error', enableOstrelNetworkMonitor: false, enableMeetingAnalysis: false });
  const ended = new Map();
  let pulling = true;
  const pump = (async () => {
    while (pulling) {
      for (const ev of await addon.recv_event(20)) {
        const snap = ev.session_workflow_snapshot;
        const st = snap?.dictation_state;
        if (st && ['completed', 'error', 'incomplete'].includes(st.status)) ended.get(snap.session_id)?.();
      }
    }
  })();
  const dictate = async (id) => {
    const done = new Promise((r) => ended.set(id, r));
    await addon.start_session({
      session_id: id, auth_context: { app_user_id: 'u1' }, num_bands: 8, otel_carrier: {},
      dictation_config: { audio_input_wav: wav, grpc_url: process.env.OSTREL_GRPC_URL },
    });
    let timer;
    await Promise.race([done, new Promise((r) => (timer = setTimeout(r, 30000)))]);
    clearTimeout(timer);
    ended.delete(id);
  };
  const step = Math.max(1, Math.round(total / 10));
  for (let i = 0; i < total; i += AT_ONCE) {
    const batch = [];
    for (let k = i; k < Math.min(total, i + AT_ONCE); k++) batch.push(dictate(`mem-${k}`));
    await Promise.all(batch);
    const done = Math.min(total, i + AT_ONCE);
    if (done % step < AT_ONCE || done === total) console.log(JSON.stringify({ done, rss: process.memoryUsage().rss }));
  }
  pulling = false;
  await pump;
  addon.shutdown();
}

function run(side, env) {
  return new Promise((resolve, reject) => {
    const p = spawn(process.execPath, [import.meta.filename, '--child', '--dictations', String(total)], {
      env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'],
    });
    const points = [];
    let buf = '';
    p.stdout.on('data', (d) => {
      buf += d;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        try { points.push(JSON.parse(line)); } catch { /* not ours */ }
      }
    });
    p.on('close', (code, sig) => (code === 0 ? resolve(points) : reject(new Error(`${side} ended with ${sig ?? code}`))));
  });
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-memory-bench-'));
  const rate = 16000;
  const wav = path.join(dir, 'take.wav');
  writeWav(wav, [...syntheticSpeech(rate, rate), ...new Float64Array(rate / 4)], rate);
  const server = await startServer(['--dictation']);
  const env = { KAVLO_BENCH_WAV: wav, OSTREL_GRPC_URL: server.url, OSTREL_TOKEN: 'bench-token' };
  for (const name of ['MALLOC_ARENA_MAX', 'JWT_SECRET_KEY', 'OSTREL_API_URL', 'http_proxy', 'HTTP_PROXY']) delete process.env[name];
  const defaultArenas = 8 * os.cpus().length;
  try {
    console.log(`${total} backend-route WAV dictations of 1.25 s, ${AT_ONCE} at a time, against the loopback test backend`);
    // The level reached, and the growth over the second half of the run,
    // where memory that stays flat shows as none: per round, each side.
    const half = (pts) => pts.find((p) => p.done >= total / 2) ?? pts[0];
    const level = [[], []], growth = [[], []];
    let halfDone = 0;
    for (let r = 0; r < rounds; r++) {
      const sides = await Promise.all([run('ours', env), run('baseline', { ...env, MALLOC_ARENA_MAX: String(defaultArenas) })]);
      const [ours, base] = sides;
      console.log(`round ${r + 1}: dictations | RSS ours (MB) | RSS baseline (MB)`);
      for (let i = 0; i < Math.max(ours.length, base.length); i++) {
        console.log(`${ours[i]?.done ?? base[i]?.done} | ${ours[i] ? mb(ours[i].rss) : '-'} | ${base[i] ? mb(base[i].rss) : '-'}`);
      }
      sides.forEach((pts, s) => {
        level[s].push(mb(pts.at(-1).rss));
        growth[s].push(mb(pts.at(-1).rss - half(pts).rss));
      });
      halfDone = half(ours).done;
    }
    // The upper median, as the C++ benchmarks take it.
    const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
    const figures = [
      [`RSS after ${total} dictations`, median(level[0]), median(level[1]), 0.9],
      [`RSS growth from dictation ${halfDone} to ${total}`, median(growth[0]), median(growth[1]), 0.75],
    ];
    for (const [figure, o, b, goal] of figures) {
      const ratio = b > 0 ? o / b : o <= 0 ? 0 : Infinity;
      console.log(`target | ${figure} | threads ${AT_ONCE} sessions, ${os.availableParallelism()} CPUs | teams none counted | ours ${o} MB | baseline ${b} MB (${defaultArenas} malloc arenas) | ratio ${ratio.toFixed(3)} | goal ratio <= ${goal} | met ${ratio <= goal ? 'yes' : 'no'} | medians of ${rounds} rounds`);
    }
  } finally {
    await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (process.argv.includes('--child')) await child();
else await main();
