// A dictation on the backend route from JS, against the loopback gRPC
// server: streamed (its first stream dropped mid-way, then resumed) and
// oneshot (one FLAC upload answered on the fast path).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { addon } from './addon.mjs';
import { startServer } from './ostrel_server.mjs';

const AUTH = { app_user_id: 'u1' };
const kindOf = (ev) => Object.keys(ev)[0];

function makeWav(file, seconds) {
  const r = spawnSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', file, 'synth', String(seconds),
    'sine', '220', 'gain', '-12'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// The session's final dictation state (completed or error).
async function finalState(sessionId, ms = 30000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    for (const ev of await addon.recv_event(50)) {
      if (kindOf(ev) !== 'session_workflow_snapshot') continue;
      const snap = ev.session_workflow_snapshot;
      const st = snap.dictation_state;
      if (snap.session_id === sessionId && (st?.status === 'completed' || st?.status === 'error')) return st;
    }
  }
  assert.fail(`no final dictation state for ${sessionId}`);
}

async function dictate(server, sessionId, config, wav) {
  await addon.start_session({
    session_id: sessionId, auth_context: AUTH, num_bands: 4, otel_carrier: {},
    dictation_config: { audio_input_wav: wav, grpc_url: server.url, ...config },
  });
  const st = await finalState(sessionId);
  await addon.stop_session({ session_id: sessionId, reason: 'manual_stop' }).catch(() => null);
  return st;
}

test('backend dictations, streamed through a dropped stream and oneshot, end with their transcripts', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-test-backend-dictation-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const wav = path.join(dir, 'in.wav');
  makeWav(wav, 2);
  const server = await startServer(['--dictation', '--drop-after', '5']);
  t.after(() => server.stop());
  process.env.OSTREL_RECONNECT_BACKOFF_MS = '20';
  addon.initialize({ logLevel: 'error', enableOstrelNetworkMonitor: false });
  t.after(() => addon.shutdown());
  addon.set_recorder_auth_context({ userId: 'u1', grpcAuthToken: 'tok-1' });

  const streamed = await dictate(server, 'stream-1', { enable_resumption: true }, wav);
  assert.equal(streamed.status, 'completed', streamed.error ?? '');
  const words = streamed.result_text.split(' ');
  assert.ok(words.length > 10, streamed.result_text);
  words.forEach((w, i) => assert.equal(w, `w${i}`));  // nothing lost across the drop
  // The dropped stream was resumed: a second stream was opened.
  const streams = await server.waitForCalls(2, { method: '/StreamDictation' });
  assert.ok(streams.every((c) => c.token === 'tok-1'));

  const oneshot = await dictate(server, 'oneshot-1', { streaming: false }, wav);
  assert.equal(oneshot.status, 'completed', oneshot.error ?? '');
  assert.match(oneshot.result_text, /^oneshot \d+ bytes \d+ samples$/);
  const [, bytes, samples] = oneshot.result_text.match(/(\d+) bytes (\d+) samples/);
  assert.ok(Number(bytes) > 0 && Number(samples) >= 16000);
  const left = fs.readdirSync(os.tmpdir()).filter((f) => f.startsWith('vantro-oneshot-dictation-oneshot-1-'));
  assert.deepEqual(left, []);
});
