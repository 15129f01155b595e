// What the main job and the meeting job share: the addon from the build's
// out folder, their command-line options and output folder, espeak-ng
// speech, and the printing of events as they arrive.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = process.env.KAVLO_BUILD_DIR || path.join(root, 'build');

// The addon; loaded on the call, so that a job can set up the environment
// it reads (a sound server's) first.
export const loadAddon = () => require(path.join(buildDir, 'out', 'libkavlo_desktop.node'));

// Takes `name` and the value after it out of `args`; `fallback` when absent.
export const takeOption = (args, name, fallback) => {
  const i = args.indexOf(name);
  if (i < 0) return fallback;
  const v = args[i + 1];
  args.splice(i, 2);
  return v;
};

// The folder of `--out`, or a new temporary one named after `prefix`.
export const takeOutDir = (args, prefix) => {
  const outDir = takeOption(args, '--out', null) ?? fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.mkdirSync(outDir, { recursive: true });
  return outDir;
};

// Event fields such as timestamps arrive as BigInt.
export const show = (v) => JSON.stringify(v, (_k, x) => (typeof x === 'bigint' ? x.toString() : x));

// Speaks `text` into the WAV file `file` (espeak-ng's own rate).
export const speak = (file, text) => {
  const r = spawnSync('espeak-ng', ['-w', file, text], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`espeak-ng failed: ${r.stderr}`);
};

// A printer for lists of events: the per-block chunks are counted in
// `print.counts`, not printed; a workflow snapshot is printed as
// `label: summary(snapshot)` and the session states only when they changed;
// every other event whole. `onEvent(kind, event)` sees each event first.
export const eventPrinter = ({ label, summary, onEvent = () => {} }) => {
  let lastSnapshot = '';
  let lastState = '';
  const counts = { mic_chunk: 0, sync_chunk: 0 };
  const print = (events) => {
    for (const ev of events) {
      const [kind] = Object.keys(ev);
      onEvent(kind, ev);
      if (kind in counts) {
        counts[kind] += 1;
        continue;
      }
      if (kind === 'session_workflow_snapshot') {
        const line = show(summary(ev.session_workflow_snapshot));
        if (line !== lastSnapshot) console.log(`${label}:`, line);
        lastSnapshot = line;
        continue;
      }
      if (kind === 'state') {
        const line = show(ev.state.sessions);
        if (line !== lastState) console.log('session state:', line);
        lastState = line;
        continue;
      }
      console.log('event:', show(ev));
    }
  };
  print.counts = counts;
  return print;
};
