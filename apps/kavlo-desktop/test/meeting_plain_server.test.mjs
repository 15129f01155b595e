// A meeting on a sound server as it comes up (no suspend/resume cycle of its
// sinks, so their latencies settle while the first streams run): the
// microphone's first buffers are kept, and the two tracks of the checkpoint
// stay on one time line.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { readStereoFlac } from '../../../tools/audio-check.mjs';
import { startSoundServer } from '../../../tools/sound-server.mjs';
import { writeWav } from './fixtures/speech.mjs';

const AUTH = { app_user_id: 'u1' };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A 1 kHz tone with a 60 ms pause at every whole second.
function pattern(seconds, rate) {
  const out = new Float64Array(seconds * rate);
  for (let i = 0; i < out.length; i++) {
    const t = i / rate;
    out[i] = t % 1 >= 0.94 ? 0 : 0.3 * Math.sin(2 * Math.PI * 1000 * t);
  }
  return out;
}

// Runs of near silence after the first sound: [start, length] in samples.
function quietRuns(track, rate) {
  const runs = [];
  let first = track.findIndex((x) => Math.abs(x) >= 0.1);
  let start = -1;
  for (let i = first; i >= 0 && i < track.length; i++) {
    const quiet = Math.abs(track[i]) < 0.02;
    if (quiet && start < 0) start = i;
    if (!quiet && start >= 0) {
      if (i - start >= rate * 0.02) runs.push([start, i - start]);
      start = -1;
    }
  }
  return runs;
}

test('a meeting on a plain sound server keeps the first microphone buffers and both tracks aligned',
  { timeout: 120000 }, async () => {
    const server = await startSoundServer({ plain: true });
    Object.assign(process.env, server.env);
    const { addon } = await import('./addon.mjs');
    const file = path.join(server.dir, 'pattern.wav');
    writeWav(file, pattern(8, 48000), 48000);
    addon.initialize({ logLevel: 'error', enableMeetingAnalysis: false });
    try {
      const players = [server.start('paplay', ['-d', 'mic_feed', file]), server.start('paplay', ['-d', 'speaker', file])];
      await sleep(300);
      const checkpoint = path.join(server.dir, 'ckpt');
      await addon.start_session({
        session_id: 'plain-1', auth_context: AUTH, num_bands: 8, otel_carrier: {}, meeting_config: {}, checkpoint,
      });
      await sleep(5000);
      await addon.stop_session({ session_id: 'plain-1', reason: 'manual_stop', wait_for: 'checkpoint' });
      for (const p of players) assert.equal(await p.done, 0);

      const { rate, left, right } = readStereoFlac(path.join(checkpoint, 'audio.flac'));
      const mic = quietRuns(left, rate);
      const sys = quietRuns(right, rate);
      const heard = left.findIndex((x) => Math.abs(x) >= 0.1);
      assert.ok(heard >= 0 && heard < rate * 0.1, `the microphone is first heard at ${heard / rate} s`);
      // In the first 1.5 s, while the latencies settle, only the tone's own
      // pause: no stretch of the microphone was lost.
      for (const [at, n] of mic.filter(([at]) => at < rate * 1.5))
        assert.ok(n < rate * 0.1, `microphone silent for ${n / rate} s at ${at / rate} s`);
      assert.ok(mic.length >= 3 && sys.length >= 3, `pauses: microphone ${mic.length}, system ${sys.length}`);
      // Each pause of the microphone lies beside the same pause of the system
      // track (within what the two players' own starts may differ by).
      for (const [at] of mic) {
        const near = Math.min(...sys.map(([s]) => Math.abs(s - at)));
        assert.ok(near <= rate * 0.2, `the tracks are ${near / rate} s apart at ${at / rate} s`);
      }
    } finally {
      addon.shutdown();
      await server.stop();
    }
  });
