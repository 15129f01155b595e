// A dictation checkpoint replayed from JS: the replay runs through the
// dictation driver on the checkpoint's mono audio, and the replayed speech
// reaches the on-device route (whose model file is missing here).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { spawnSync } from 'node:child_process';

import { addon } from './addon.mjs';
import { syntheticSpeech, writeWav } from './fixtures/speech.mjs';

const AUTH = { app_user_id: 'u1' };
const kindOf = (ev) => Object.keys(ev)[0];

test('a dictation checkpoint replays into the local dictation route', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'local-dictation-'));
  process.env.KAVLO_QWEN3_ASR_MODEL_PATH = path.join(dir, 'missing.gguf');
  const rate = 16000;
  const audio = [...new Float64Array(rate / 2), ...syntheticSpeech(3 * rate, rate), ...new Float64Array(rate * 4)];
  const checkpoint = path.join(dir, 'ckpt');
  fs.mkdirSync(checkpoint);
  writeWav(path.join(dir, 'take.wav'), audio, rate);
  const sox = spawnSync('sox', [path.join(dir, 'take.wav'), '-b', '16', path.join(checkpoint, 'audio.flac')]);
  assert.equal(sox.status, 0, String(sox.stderr));
  fs.writeFileSync(path.join(checkpoint, 'metadata.json'), JSON.stringify(
    { session_id: 'd-rec', generation: 2, start_timestamp: 1, num_bands: 8, kind: 'dictation' }, null, 2));
  addon.initialize({ logLevel: 'error' });
  try {
    const r = await addon.replay({
      session_id: 'dr1', auth_context: AUTH, workflow_intent: 'manual_rerun', checkpoint, num_bands: 8,
      otel_carrier: {}, dictation_config: { inference_backend: 'local', local_model: 'qwen3_asr', languages: ['en'],
        streaming: true },
    });
    assert.deepEqual(r, { session_id: 'dr1', generation: 3 });
    const ids = new Set();
    let final;
    const end = Date.now() + 90000;  // generous: a loaded machine runs the route slowly
    while (!final && Date.now() < end) {
      for (const ev of await addon.recv_event(50)) {
        if (kindOf(ev) !== 'session_workflow_snapshot') continue;
        const st = ev.session_workflow_snapshot.dictation_state;
        if (ev.session_workflow_snapshot.session_id !== 'dr1') continue;
        for (const t of st?.state?.transcripts ?? []) ids.add(t.uuid);
        if (st?.status === 'error' || st?.status === 'completed') final = st;
      }
    }
    assert.ok(final, `no final state; transcript ids seen: ${[...ids]}`);
    assert.ok(ids.has('local-dr1-finalizing-1'), [...ids].join(','));
    assert.match(final.error, /^ASR segment failed: load Qwen3 ASR/);

    // A checkpoint whose audio does not decode to its end is refused, not
    // replayed as far as it goes.
    const damaged = path.join(dir, 'damaged');
    fs.cpSync(checkpoint, damaged, { recursive: true });
    const bytes = fs.readFileSync(path.join(damaged, 'audio.flac'));
    for (let i = 0; i < 64; i++) bytes[(bytes.length >> 1) + i] ^= 0x5a;
    fs.writeFileSync(path.join(damaged, 'audio.flac'), bytes);
    const refused = await addon.replay({
      session_id: 'dr2', auth_context: AUTH, workflow_intent: 'manual_rerun', checkpoint: damaged, num_bands: 8,
      otel_carrier: {}, dictation_config: { inference_backend: 'local', local_model: 'qwen3_asr', languages: ['en'],
        streaming: true },
    }).then(() => null, (e) => JSON.parse(e.message));
    assert.ok(refused, 'the replay rejects');
    assert.equal(refused.code, 'internal');
    assert.match(refused.message, /^Failed to read FLAC samples: /);
  } finally {
    addon.shutdown();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
