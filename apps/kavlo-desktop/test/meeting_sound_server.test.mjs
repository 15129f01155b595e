// A meeting recorded by the deliverable (build/out) from a real sound
// server: a private PulseAudio server plays speech into its default sink
// (the remote side) and into the virtual microphone, and the checkpoint's
// two tracks hold what was played; the checkpoint then replays. What the
// addon kept is held against a witness: the same source recorded by the
// sound server's own client meanwhile, so a glitch of the loaded server
// itself (a player that fell behind) is in both and nothing the addon lost
// is in either.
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

// Checks that `track` (at `rate`) holds the speech of the witness `heard`
// of its source whole, and that the witness holds what was `played`.
function assertHolds(name, track, heard, played, rate) {
  const reference = readMono(played, rate);
  const ref = soundSpan(reference);
  const said = soundSpan(heard);
  const pad = Math.round(0.1 * rate);
  assert.ok(said.first >= 0 && (said.last - said.first) >= 0.9 * (ref.last - ref.first),
    `${name}: the sound server passed on ${(said.last - said.first) / rate} s of sound for ${(ref.last - ref.first) / rate} s played`);
  const speech = heard.subarray(Math.max(0, said.first - pad), Math.min(heard.length, said.last + pad));
  const found = locate(track, speech);
  const played_r = locate(track, reference).r.toFixed(4);
  const witness_r = locate(heard, reference).r.toFixed(4);
  assert.ok(found.r >= 0.95, `${name} correlates ${found.r.toFixed(4)} with what the source gave (at ${found.lag}), `
    + `${played_r} with what was played (the source's own recording ${witness_r}); ${track.length / rate} s kept`);
  const span = soundSpan(track.subarray(found.lag, found.lag + speech.length));
  assert.ok(Math.abs((span.last - span.first) - (said.last - said.first)) / rate <= 0.1,
    `${name}: ${(span.last - span.first) / rate} s of sound for ${(said.last - said.first) / rate} s the source gave`);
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
    const dictationHeard = path.join(dir, 'dictation-heard.wav');
    const dictationWitness = server.record('mic', dictationHeard, 16000);
    await sleep(500);
    assert.equal(await server.start('paplay', ['-d', 'mic_feed', mic]).done, 0);
    await sleep(Math.max(0, dictationStart + 6000 - Date.now()));
    const dictated = (Date.now() - dictationStart) / 1000;
    await kavlo.stop_session({ session_id: 'dict-pulse', reason: 'manual_stop' });
    await dictationWitness.stop();
    const dictationFile = path.join(dictation, 'audio.flac');
    for (let i = 0; i < 100 && !fs.existsSync(dictationFile); i++) await sleep(50);
    assert.equal(spawnSync('flac', ['-t', '-s', dictationFile]).status, 0);
    const kept = readMono(dictationFile, 16000);
    assert.ok(Math.abs(kept.length / 16000 - dictated) <= 0.2, `${kept.length / 16000} s kept of ${dictated} s`);
    assertHolds('the dictation', kept, readMono(dictationHeard, 16000), mic, 16000);

    const heard = { microphone: path.join(dir, 'mic-heard.wav'), system: path.join(dir, 'system-heard.wav') };
    const witnesses = [server.record('mic', heard.microphone, 48000), server.record('speaker.monitor', heard.system, 48000)];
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
    for (const w of witnesses) await w.stop();

    const file = path.join(checkpoint, 'audio.flac');
    const flacTest = spawnSync('flac', ['-t', '-s', file]);
    assert.equal(flacTest.status, 0, String(flacTest.stderr));
    const { rate, left, right } = readStereoFlac(file);
    const seconds = left.length / rate;
    assert.ok(seconds > 18.5 && seconds < 21, `checkpoint of ${seconds} s`);
    for (const [name, track, played] of [['microphone', left, mic], ['system', right, remote]])
      assertHolds(`the ${name} track`, track, readMono(heard[name], rate), played, rate);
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
