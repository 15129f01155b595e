// An on-device streaming dictation through the real addon: the route's
// partial ("local-{}-unconfirmed") and confirmed ("local-{}-finalizing-{}")
// transcripts reach JS in the workflow snapshots, and the final state
// carries the recogniser's error (no model file here).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { addon } from './addon.mjs';

const AUTH = { app_user_id: 'u1' };
const kindOf = (ev) => Object.keys(ev)[0];

// Speech-like sound: a pulse train through three vowel formants, in
// syllables of 250 ms (voiced for the VAD).
function syntheticSpeech(n, rate) {
  const vowels = [[730, 1090, 2440], [270, 2290, 3010], [530, 1840, 2480], [570, 840, 2410], [300, 870, 2240]];
  const bw = [90, 110, 170];
  const y1 = [0, 0, 0], y2 = [0, 0, 0];
  const out = new Float64Array(n);
  let phase = 0;
  for (let i = 0; i < n; i++) {
    const t = i / rate;
    const syl = Math.floor(t / 0.25);
    const env = Math.sin((Math.PI * (t - syl * 0.25)) / 0.25) ** 2;
    const f0 = 110 + 20 * Math.sin(2 * Math.PI * 0.7 * t) + 10 * (syl % 3);
    phase += f0 / rate;
    let x = 0;
    if (phase >= 1) { phase -= 1; x = 1; }
    let acc = 0;
    for (let k = 0; k < 3; k++) {
      const r = Math.exp((-Math.PI * bw[k]) / rate);
      const th = (2 * Math.PI * vowels[syl % 5][k]) / rate;
      const y = x + 2 * r * Math.cos(th) * y1[k] - r * r * y2[k];
      y2[k] = y1[k];
      y1[k] = y;
      acc += y * [1, 0.6, 0.3][k];
    }
    out[i] = 0.02 * acc * env;
  }
  return out;
}

function writeWav(file, samples, rate) {
  const buf = Buffer.alloc(44 + samples.length * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + samples.length * 2, 4); buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22); buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(samples.length * 2, 40);
  samples.forEach((v, i) => buf.writeInt16LE(Math.round(Math.max(-1, Math.min(1, v)) * 32767), 44 + i * 2));
  fs.writeFileSync(file, buf);
}

test('a local streaming dictation shows its partial and confirmed transcripts to JS', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'local-dictation-'));
  process.env.KAVLO_QWEN3_ASR_MODEL_PATH = path.join(dir, 'missing.gguf');
  const rate = 16000;
  const audio = [...new Float64Array(rate / 2), ...syntheticSpeech(3 * rate, rate), ...new Float64Array(rate * 4)];
  const wav = path.join(dir, 'take.wav');
  writeWav(wav, audio, rate);
  addon.initialize({ logLevel: 'error' });
  try {
    await addon.start_session({
      session_id: 'l1', auth_context: AUTH, num_bands: 8, otel_carrier: {},
      dictation_config: { audio_input_wav: wav, inference_backend: 'local', local_model: 'qwen3_asr',
        languages: ['en'], streaming: true },
    });
    const ids = new Set();
    let final;
    const end = Date.now() + 30000;
    while (!final && Date.now() < end) {
      for (const ev of await addon.recv_event(50)) {
        if (kindOf(ev) !== 'session_workflow_snapshot') continue;
        const st = ev.session_workflow_snapshot.dictation_state;
        for (const t of st?.state?.transcripts ?? []) ids.add(t.uuid);
        if (st?.status === 'error' || st?.status === 'completed') final = st;
      }
      if (!final && ids.has('local-l1-finalizing-1')) {
        await addon.stop_session({ session_id: 'l1', reason: 'manual_stop' }).catch(() => {});
      }
    }
    assert.ok(final, `no final state; transcript ids seen: ${[...ids]}`);
    assert.ok(ids.has('local-l1-unconfirmed'), [...ids].join(','));
    assert.ok(ids.has('local-l1-finalizing-1'), [...ids].join(','));
    assert.equal(final.status, 'error');
    assert.match(final.error, /^ASR segment failed: load Qwen3 ASR/);
    assert.equal(final.state.transcripts[0].uuid, 'local-l1-finalizing-1');
    assert.equal(final.state.transcripts[0].is_final, false);
  } finally {
    addon.shutdown();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
