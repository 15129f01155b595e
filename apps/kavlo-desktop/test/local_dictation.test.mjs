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
import { syntheticSpeech, writeWav } from './fixtures/speech.mjs';

const AUTH = { app_user_id: 'u1' };
const kindOf = (ev) => Object.keys(ev)[0];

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

