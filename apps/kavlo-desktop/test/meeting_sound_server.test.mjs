// A meeting recorded by the deliverable (build/out) from a real sound
// server: a private PulseAudio server plays speech into its default sink
// (the remote side) and into the virtual microphone, and the checkpoint's
// two tracks hold what was played; the checkpoint then replays.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { locate, readMono, readStereoFlac, soundSpan } from '../../../tools/audio-check.mjs';
import { startSoundServer } from '../../../tools/sound-server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.KAVLO_BUILD_DIR ?? path.resolve(here, '../../../build');
const deliverablePath = path.join(buildDir, 'out', 'libkavlo_desktop.node');
const require = createRequire(import.meta.url);
const AUTH = { app_user_id: 'u1' };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function speak(file, text) {
  const r = spawnSync('espeak-ng', ['-w', file, text], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

test('a 20 s meeting records the remote side and the microphone of a real sound server', { timeout: 120000 }, async () => {
  const server = await startSoundServer();
  // The addon's audio (libpulse, ALSA's pulse plugin) finds the server from here.
  Object.assign(process.env, server.env);
  const kavlo = require(deliverablePath);
  const dir = server.dir;
  const remote = path.join(dir, 'remote.wav');
  const mic = path.join(dir, 'mic.wav');
  speak(remote, 'Good morning everyone, this is the remote side of the meeting speaking.');
  speak(mic, 'And this is the local microphone answering the remote side.');
  const checkpoint = path.join(dir, 'ckpt');
  const events = [];
  kavlo.initialize({ logLevel: 'error', enableMeetingAnalysis: false });
  let pulling = true;
  const pump = (async () => {
    while (pulling) events.push(...(await kavlo.recv_event(50)));
  })();
  try {
    const devices = kavlo.list_audio_devices();
    assert.ok(devices.some((d) => d.is_default), JSON.stringify(devices));

    // A dictation from the default microphone keeps all it heard.
    const dictation = path.join(dir, 'dictation');
    await kavlo.start_session({
      session_id: 'dict-pulse', auth_context: AUTH, num_bands: 8, otel_carrier: {},
      dictation_config: { inference_backend: 'local', checkpoint: dictation },
    });
    const dictationStart = Date.now();
    await sleep(500);
    assert.equal(await server.start('paplay', ['-d', 'mic_feed', mic]).done, 0);
    await sleep(Math.max(0, dictationStart + 6000 - Date.now()));
    const dictated = (Date.now() - dictationStart) / 1000;
    await kavlo.stop_session({ session_id: 'dict-pulse', reason: 'manual_stop' });
    const dictationFile = path.join(dictation, 'audio.flac');
    for (let i = 0; i < 100 && !fs.existsSync(dictationFile); i++) await sleep(50);
    assert.equal(spawnSync('flac', ['-t', '-s', dictationFile]).status, 0);
    const kept = readMono(dictationFile, 16000);
    assert.ok(Math.abs(kept.length / 16000 - dictated) <= 0.2, `${kept.length / 16000} s kept of ${dictated} s`);
    assert.ok(locate(kept, readMono(mic, 16000)).r >= 0.95, 'the dictation holds what was said');

    const started = Date.now();
    await kavlo.start_session({
      session_id: 'meet-pulse', auth_context: AUTH, num_bands: 8, otel_carrier: {}, meeting_config: {}, checkpoint,
    });
    await sleep(2000);
    const remotePlay = server.start('paplay', ['-d', 'speaker', remote]);
    await sleep(6000);
    const micPlay = server.start('paplay', ['-d', 'mic_feed', mic]);
    assert.equal(await remotePlay.done, 0);
    assert.equal(await micPlay.done, 0);
    await sleep(Math.max(0, started + 20000 - Date.now()));
    await kavlo.stop_session({ session_id: 'meet-pulse', reason: 'manual_stop', wait_for: 'checkpoint' });

    const file = path.join(checkpoint, 'audio.flac');
    const flacTest = spawnSync('flac', ['-t', '-s', file]);
    assert.equal(flacTest.status, 0, String(flacTest.stderr));
    const { rate, left, right } = readStereoFlac(file);
    const seconds = left.length / rate;
    assert.ok(seconds > 18.5 && seconds < 21, `checkpoint of ${seconds} s`);
    for (const [name, track, played] of [['microphone', left, mic], ['system', right, remote]]) {
      const reference = readMono(played, rate);
      const { lag, r } = locate(track, reference);
      assert.ok(r >= 0.95, `${name} track correlates ${r.toFixed(4)} with what was played`);
      const span = soundSpan(track.subarray(lag, lag + reference.length + rate));
      const ref = soundSpan(reference);
      assert.ok(Math.abs((span.last - span.first) - (ref.last - ref.first)) / rate <= 0.2,
        `${name}: ${(span.last - span.first) / rate} s of sound for ${(ref.last - ref.first) / rate} s played`);
    }
    // Neither track hears the other's speech.
    assert.ok(locate(left, readMono(remote, rate)).r < 0.5);
    assert.ok(locate(right, readMono(mic, rate)).r < 0.5);

    const output = path.join(dir, 'replayed.flac');
    const replayed = await kavlo.replay({
      session_id: 'replay-pulse', auth_context: AUTH, workflow_intent: 'manual_rerun', checkpoint, num_bands: 8,
      otel_carrier: {}, audio_output: output,
    });
    assert.deepEqual(replayed, { session_id: 'replay-pulse', generation: 2 });
    // Replayed unpaced: done once the session has left the state.
    const intermediate = path.join(dir, 'replayed.intermediate.flac');
    const replaying = () => {
      const last = events.filter((ev) => ev.state).at(-1);
      return !last || Object.keys(last.state.sessions).includes('replay-pulse');
    };
    for (let i = 0; i < 1200 && (replaying() || !fs.existsSync(intermediate)); i++) await sleep(50);
    assert.ok(!replaying(), 'the replay ends');
    assert.equal(spawnSync('flac', ['-t', '-s', intermediate]).status, 0);
    const again = readStereoFlac(intermediate);
    const replayedSeconds = again.left.length / again.rate;
    assert.ok(Math.abs(replayedSeconds - seconds) <= 0.2, `replayed ${replayedSeconds} s of ${seconds} s`);
  } finally {
    pulling = false;
    await pump;
    kavlo.shutdown();
    await server.stop();
  }
});
