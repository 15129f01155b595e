// Plays the front end against libkavlo_desktop: loads the addon, starts a
// dictation on a WAV file (the one given, or one spoken by espeak-ng), prints
// the events as they arrive, stops the session when the file has played and
// prints where the checkpoint and the normalised session audio were written.
//
//   node tools/main-job.mjs [file.wav] [--backend local|server] [--out DIR]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = process.env.KAVLO_BUILD_DIR || path.join(root, 'build');
const kavlo = require(path.join(buildDir, 'out', 'libkavlo_desktop.node'));

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  if (i < 0) return fallback;
  const v = args[i + 1];
  args.splice(i, 2);
  return v;
};
const backend = option('--backend', 'local');
const outDir = option('--out', fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-dictation-')));
fs.mkdirSync(outDir, { recursive: true });
// Event fields such as timestamps arrive as BigInt.
const show = (v) => JSON.stringify(v, (_k, x) => (typeof x === 'bigint' ? x.toString() : x));

let wav = args[0];
if (!wav) {
  wav = path.join(outDir, 'spoken.wav');
  const spoken = path.join(outDir, 'spoken-22k.wav');
  const say = spawnSync('espeak-ng', ['-w', spoken, 'Hello, this is a dictation test of the native engine.'], { encoding: 'utf8' });
  if (say.status !== 0) throw new Error(`espeak-ng failed: ${say.stderr}`);
  const conv = spawnSync('sox', [spoken, '-r', '16000', '-c', '1', '-b', '16', wav], { encoding: 'utf8' });
  if (conv.status !== 0) throw new Error(`sox failed: ${conv.stderr}`);
  fs.rmSync(spoken);
  console.log('made', wav, 'with espeak-ng');
}

kavlo.initialize({ logLevel: process.env.KAVLO_LOG_LEVEL || 'warn' });
console.log('runtime info:', show(kavlo.get_runtime_info()));

const sessionId = `main-job-${Date.now()}`;
const checkpoint = path.join(outDir, 'checkpoint');
const audioOutput = path.join(outDir, 'session.flac');
const reply = await kavlo.start_session({
  session_id: sessionId, auth_context: { app_user_id: 'main-job' }, num_bands: 8, otel_carrier: {},
  audio_output: audioOutput,
  dictation_config: { audio_input_wav: wav, inference_backend: backend, checkpoint },
});
console.log('started:', show(reply));

let micChunks = 0;
let lastDictation = '';
let audioReady = null;
let lastState = '';
const printEvents = (events) => {
  for (const ev of events) {
    const [kind] = Object.keys(ev);
    if (kind === 'mic_chunk') {
      micChunks += 1;
      continue;  // one per 64 ms frame: counted, not printed
    }
    if (kind === 'session_workflow_snapshot') {
      const snap = ev.session_workflow_snapshot;
      const d = snap.dictation_state;
      const line = show({ recorder: snap.recorder_session?.recorder_state, status: d?.status,
        transcripts: d?.state?.transcripts, result_text: d?.result_text, error_code: d?.error_code, error: d?.error });
      if (line !== lastDictation) console.log('dictation:', line);
      lastDictation = line;
      continue;
    }
    if (kind === 'state') {
      const line = show(ev.state.sessions);
      if (line !== lastState) console.log('session state:', line);
      lastState = line;
      continue;
    }
    if (kind === 'session_audio_output_ready') audioReady = ev.session_audio_output_ready.path;
    console.log('event:', show(ev));
  }
};

// Let the file play (it is paced in real time), then stop as a user would.
const wavSeconds = fs.statSync(wav).size / 32000;
const until = Date.now() + (wavSeconds + 0.5) * 1000;
while (Date.now() < until) printEvents(await kavlo.recv_event(Math.max(1, until - Date.now())));
const stopped = await kavlo.stop_session({ session_id: sessionId, reason: 'manual_stop' }).catch((e) => e.message);
console.log('stopped:', show(stopped));
const drainUntil = Date.now() + 2000;
while (Date.now() < drainUntil && !audioReady) printEvents(await kavlo.recv_event(100));

console.log(`audio frames processed: ${micChunks}`);
console.log('checkpoint folder:', checkpoint, fs.existsSync(checkpoint) ? fs.readdirSync(checkpoint) : '(missing)');
console.log('session audio (normalised to -16 LUFS):', audioReady ?? '(not written)');
kavlo.shutdown();
console.log('done');
