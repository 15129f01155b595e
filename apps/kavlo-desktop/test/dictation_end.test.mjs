// How a WAV dictation ends as JS sees it: an input that cannot be read ends
// the dictation with the reader's error, and a stop that reaches a dictation
// finishing by itself answers with that dictation's outcome.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { addon } from './addon.mjs';
import { syntheticSpeech, writeWav } from './fixtures/speech.mjs';

const AUTH = { app_user_id: 'u1' };

// Pulls events until the session's dictation state is final.
async function finalDictation(id, limitMs = 30000) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    for (const ev of await addon.recv_event(20)) {
      const snap = ev.session_workflow_snapshot;
      const st = snap?.dictation_state;
      if (snap?.session_id === id && (st?.status === 'error' || st?.status === 'completed')) return st;
    }
  }
  assert.fail(`no final dictation state for ${id}`);
}

function wavHeader({ bits = 16, dataBytes = 0 } = {}) {
  const b = Buffer.alloc(44);
  b.write('RIFF', 0); b.writeUInt32LE(36 + dataBytes, 4); b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(16000, 24);
  b.writeUInt32LE(16000 * (bits / 8), 28); b.writeUInt16LE(bits / 8, 32); b.writeUInt16LE(bits, 34);
  b.write('data', 36); b.writeUInt32LE(dataBytes, 40);
  return b;
}

test('a dictation from a WAV that cannot be read ends with the reader\'s error', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-wav-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = (name, bytes) => {
    const p = path.join(dir, name);
    fs.writeFileSync(p, bytes);
    return p;
  };
  const cases = [
    ['24-bit', file('24bit.wav', Buffer.concat([wavHeader({ bits: 24, dataBytes: 3 * 1600 }), Buffer.alloc(3 * 1600)])),
      /^Unsupported wav format: /],
    ['header only', file('header.wav', wavHeader().subarray(0, 12)), /.+/],
    ['garbage', file('garbage.wav', Buffer.from('this is not a wave file at all, just words')), /^no RIFF tag found$/],
    ['missing', path.join(dir, 'missing.wav'), /.+/],
  ];
  addon.initialize({ logLevel: 'error' });
  t.after(() => addon.shutdown());
  for (const [what, wav, text] of cases) {
    const id = `wav-${what.replace(/\W/g, '-')}`;
    const started = await addon.start_session({
      session_id: id, auth_context: AUTH, num_bands: 8, otel_carrier: {},
      dictation_config: { audio_input_wav: wav, inference_backend: 'local' },
    });
    assert.equal(started.session_id, id);
    const final = await finalDictation(id);
    assert.equal(final.status, 'error', what);
    assert.match(final.error, text, what);
  }
});

test('a stop that meets a dictation finishing by itself answers with its outcome', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-wav-stop-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const rate = 16000;
  const wav = path.join(dir, 'take.wav');
  writeWav(wav, [...syntheticSpeech(rate / 2, rate), ...new Float64Array(rate / 4)], rate);
  addon.initialize({ logLevel: 'error' });
  addon.__test_hotword_pool(JSON.stringify({ echo_recogniser: true }));
  t.after(() => {
    addon.__test_hotword_pool(JSON.stringify({ echo_recogniser: false }));
    addon.shutdown();
  });
  // The WAV plays in real time for 0.75 s, then the dictation finishes by
  // itself: stops sent around that end meet it playing, finishing or done.
  for (const delay of [600, 700, 800, 900, 1000]) {
    const id = `finishing-${delay}`;
    const { generation } = await addon.start_session({
      session_id: id, auth_context: AUTH, num_bands: 8, otel_carrier: {},
      dictation_config: { audio_input_wav: wav, inference_backend: 'local', local_model: 'qwen3_asr', streaming: true },
    });
    await new Promise((r) => setTimeout(r, delay));
    const stopped = await addon.stop_session({ session_id: id, reason: 'manual_stop' }).catch((e) => e);
    assert.deepEqual(stopped, { session_id: id, generation }, `stop after ${delay} ms: ${stopped?.message}`);
    const final = await finalDictation(id);
    assert.equal(final.status, 'completed', final.error);
  }
});
