// A dictation from a WAV file through the real addon and the real session
// body: start, events, stop, and what it wrote.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { test } from 'node:test';

import { addon } from './addon.mjs';

const AUTH = { app_user_id: 'u1' };
const kindOf = (ev) => Object.keys(ev)[0];

function makeWav(file, seconds) {
  const r = spawnSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', file, 'synth', String(seconds),
    'sine', '220', 'sine', '440', 'tremolo', '3', '60', 'gain', '-12'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

async function collect(pred, ms = 15000) {
  const seen = [];
  const end = Date.now() + ms;
  while (Date.now() < end) {
    for (const ev of await addon.recv_event(50)) {
      seen.push(ev);
      if (pred(ev)) return seen;
    }
  }
  assert.fail(`condition not met; kinds seen: ${[...new Set(seen.map(kindOf))]}`);
}

test('a WAV dictation runs, reports the missing model, and writes its audio', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dictation-'));
  const wav = path.join(dir, 'in.wav');
  makeWav(wav, 3);
  const checkpoint = path.join(dir, 'ckpt');
  const output = path.join(dir, 'session.flac');
  addon.initialize({ logLevel: 'error' });
  try {
    const reply = await addon.start_session({
      session_id: 'd1', auth_context: AUTH, num_bands: 8, otel_carrier: {}, audio_output: output,
      dictation_config: { audio_input_wav: wav, inference_backend: 'local', local_model: 'cohere', checkpoint },
    });
    assert.equal(reply.session_id, 'd1');

    // The spectrum events arrive while the file plays; the dictation state
    // says why there is no transcript.
    const seen = await collect((ev) => kindOf(ev) === 'session_workflow_snapshot' &&
      ev.session_workflow_snapshot.dictation_state?.status === 'error');
    const snap = seen.filter((ev) => kindOf(ev) === 'session_workflow_snapshot').at(-1).session_workflow_snapshot;
    assert.equal(snap.dictation_state.error_code, 'local_model_unavailable');
    assert.match(snap.dictation_state.error, /cohere ASR not built; rebuild with --features cohere/);

    const paused = await addon.pause_session(['d1']).then(() => null, (e) => JSON.parse(e.message));
    assert.equal(paused?.message, 'Pause is not supported during wav dictation playback');

    await collect((ev) => kindOf(ev) === 'mic_chunk');
    const stopped = await addon.stop_session({ session_id: 'd1', reason: 'manual_stop' });
    assert.equal(stopped.session_id, 'd1');
    const ready = await collect((ev) => kindOf(ev) === 'session_audio_output_ready');
    assert.equal(ready.at(-1).session_audio_output_ready.path, output);

    assert.ok(fs.existsSync(path.join(checkpoint, 'metadata.json')));
    assert.equal(JSON.parse(fs.readFileSync(path.join(checkpoint, 'metadata.json'), 'utf8')).session_id, 'd1');
    for (const file of [path.join(checkpoint, 'audio.flac'), output]) {
      const t = spawnSync('flac', ['-t', '-s', file], { encoding: 'utf8' });
      assert.equal(t.status, 0, `${file}: ${t.stderr}`);
    }
  } finally {
    addon.shutdown();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
