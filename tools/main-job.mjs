// Plays the front end against libkavlo_desktop: loads the addon, starts a
// dictation on a WAV file (the one given, or one spoken by espeak-ng), prints
// the events as they arrive, stops the session when the file has played and
// prints the recognised words, the detected language, the timings and where
// the checkpoint and the normalised session audio were written.
//
// With no model named (KAVLO_QWEN3_ASR_MODEL_PATH, KAVLO_MODEL_REGISTRY_PATH)
// the recogniser is the small one trained here on espeak-ng speech
// (models/qwen3-asr-small.gguf, tools/train): it knows a closed vocabulary of
// about 300 words, so the spoken sentence is made of those.
//
//   node tools/main-job.mjs [file.wav] [--backend local|server] [--out DIR]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { eventPrinter, loadAddon, show, speak, takeOption, takeOutDir } from './job-common.mjs';

const kavlo = loadAddon();

const args = process.argv.slice(2);
const backend = takeOption(args, '--backend', 'local');
const outDir = takeOutDir(args, 'kavlo-dictation-');

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const smallModel = path.join(root, 'models', 'qwen3-asr-small.gguf');
if (!process.env.KAVLO_QWEN3_ASR_MODEL_PATH && !process.env.KAVLO_MODEL_REGISTRY_PATH && fs.existsSync(smallModel)) {
  process.env.KAVLO_QWEN3_ASR_MODEL_PATH = smallModel;
  console.log('recogniser:', smallModel, '(small model trained on espeak-ng speech, not production weights)');
}

// A sentence of the small model's vocabulary that its training never rendered.
const sentence = 'the small boy saw a big black dog near the river';
let wav = args[0];
if (!wav) {
  wav = path.join(outDir, 'spoken.wav');
  const spoken = path.join(outDir, 'spoken-22k.wav');
  speak(spoken, sentence);
  const conv = spawnSync('sox', [spoken, '-r', '16000', '-c', '1', '-b', '16', wav], { encoding: 'utf8' });
  if (conv.status !== 0) throw new Error(`sox failed: ${conv.stderr}`);
  fs.rmSync(spoken);
  console.log('made', wav, 'with espeak-ng:', JSON.stringify(sentence));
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
const startedAt = Date.now();
console.log('started:', show(reply));

let audioReady = null;
let firstPartialAt = null;
let finalState = null;
let finalAt = null;
const printEvents = eventPrinter({
  label: 'dictation',
  summary: (snap) => {
    const d = snap.dictation_state;
    if (firstPartialAt === null && d?.state?.transcripts?.some((t) => t.text && t.text !== '...')) firstPartialAt = Date.now();
    if (!finalState && (d?.status === 'completed' || d?.status === 'error')) {
      finalState = d;
      finalAt = Date.now();
    }
    return { recorder: snap.recorder_session?.recorder_state, status: d?.status, transcripts: d?.state?.transcripts,
      result_text: d?.result_text, error_code: d?.error_code, error: d?.error };
  },
  onEvent: (kind, ev) => {
    if (kind === 'session_audio_output_ready') audioReady = ev.session_audio_output_ready.path;
  },
});

// Let the file play (it is paced in real time), then stop as a user would.
const wavSeconds = fs.statSync(wav).size / 32000;
const until = Date.now() + (wavSeconds + 0.5) * 1000;
while (Date.now() < until) printEvents(await kavlo.recv_event(Math.max(1, until - Date.now())));
const stopAt = Date.now();
const stopped = await kavlo.stop_session({ session_id: sessionId, reason: 'manual_stop' }).catch((e) => e.message);
console.log('stopped:', show(stopped));
const drainUntil = Date.now() + 30000;
while (Date.now() < drainUntil && !(audioReady && finalState)) printEvents(await kavlo.recv_event(100));

const langs = [...new Set((finalState?.state?.transcripts ?? []).map((t) => t.detected_language).filter(Boolean))];
if (!args[0]) console.log('spoken:     ', JSON.stringify(sentence));
console.log('recognised: ', JSON.stringify(finalState?.result_text ?? null), finalState?.error ? `(error: ${finalState.error})` : '');
console.log('language:   ', langs.length ? langs.join(', ') : '(none detected)');
const since = (t, from) => (t === null ? '-' : `${t - from} ms`);
console.log(`timings:     audio ${wavSeconds.toFixed(2)} s; first partial ${since(firstPartialAt, startedAt)} after start;`,
  `final text ${finalAt === null ? '-' : finalAt <= stopAt ? `before the stop (${finalAt - startedAt} ms after start)` : `${finalAt - stopAt} ms after the stop`}`);

console.log(`audio frames processed: ${printEvents.counts.mic_chunk}`);
console.log('checkpoint folder:', checkpoint, fs.existsSync(checkpoint) ? fs.readdirSync(checkpoint) : '(missing)');
console.log('session audio (normalised to -16 LUFS):', audioReady ?? '(not written)');
kavlo.shutdown();
console.log('done');
