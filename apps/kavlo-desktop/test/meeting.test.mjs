// Meetings from JS on the synthetic stand-in tracks: start_session with a
// meeting configuration records a checkpoint, stop leaves the finished
// files, and replay plays such a checkpoint back into the meeting pipeline.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { spawnSync } from 'node:child_process';

import { addon } from './addon.mjs';
import { readStereoFlac } from '../../../tools/audio-check.mjs';

const AUTH = { app_user_id: 'u1' };
const kindOf = (ev) => Object.keys(ev)[0];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs `body(dir, events)` on an initialized addon over the synthetic tracks,
// with every event pulled into `events` meanwhile.
async function withSyntheticMeeting(body) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-meeting-'));
  addon.__test_fake_platform(JSON.stringify({ synthetic_tracks: true }));
  addon.initialize({ logLevel: 'error' });
  const events = [];
  let pulling = true;
  const pump = (async () => {
    while (pulling) events.push(...(await addon.recv_event(50)));
  })();
  try {
    await body(dir, events);
  } finally {
    pulling = false;
    await pump;
    addon.shutdown();
    addon.__test_fake_platform(null);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('a meeting records a checkpoint and stop leaves the finished files', () => withSyntheticMeeting(async (dir, events) => {
  const checkpoint = path.join(dir, 'ckpt');
  const output = path.join(dir, 'meeting.flac');
  const started = await addon.start_session({
    session_id: 'meet-1', auth_context: AUTH, num_bands: 8, otel_carrier: {}, meeting_config: {},
    checkpoint, audio_output: output,
  });
  assert.deepEqual(started, { session_id: 'meet-1', generation: 1 });
  assert.ok(fs.existsSync(path.join(checkpoint, 'metadata.json')));
  await sleep(1500);
  await addon.pause_session({ session_id: 'meet-1' });
  await addon.resume_session({ session_id: 'meet-1' });
  await sleep(1500);
  await addon.stop_session({ session_id: 'meet-1', reason: 'manual_stop', wait_for: 'transcription' });

  const meta = JSON.parse(fs.readFileSync(path.join(checkpoint, 'metadata.json'), 'utf8'));
  assert.equal(meta.session_id, 'meet-1');
  const flacTest = spawnSync('flac', ['-t', '-s', path.join(checkpoint, 'audio.flac')]);
  assert.equal(flacTest.status, 0, String(flacTest.stderr));
  assert.ok(fs.statSync(output).size > 1000);
  assert.ok(!fs.existsSync(`${output}.intermediate.flac`));
  await sleep(200);
  const kinds = events.map(kindOf);
  for (const k of ['sync_chunk', 'meeting_capture_stopped', 'meeting_checkpoint_ready', 'session_audio_output_ready'])
    assert.ok(kinds.includes(k), k);
}));

// The checkpoint of a meeting recorded from JS replays from JS: the replay
// resolves with the next generation, the audio output is written again and
// the stored meeting analyses come back as runtime_info events.
test('a recorded meeting checkpoint replays into the meeting pipeline', () => withSyntheticMeeting(async (dir, events) => {
  const checkpoint = path.join(dir, 'ckpt');
  await addon.start_session({
    session_id: 'meet-r', auth_context: AUTH, num_bands: 8, otel_carrier: {}, meeting_config: {}, checkpoint,
  });
  await sleep(1500);
  await addon.stop_session({ session_id: 'meet-r', reason: 'manual_stop', wait_for: 'checkpoint' });
  fs.writeFileSync(path.join(checkpoint, 'meeting_analysis.json'),
    `${JSON.stringify({ title: 'Standup', id: 'x', attendees: [{ name: 'Ann', is_speaking: true }], image: null, elapsed_nanos: 5 })}\n`);

  const output = path.join(dir, 'replayed.flac');
  const replayed = await addon.replay({
    session_id: 'replay-r', auth_context: AUTH, workflow_intent: 'manual_rerun', checkpoint, num_bands: 8,
    otel_carrier: {}, audio_output: output,
  });
  assert.deepEqual(replayed, { session_id: 'replay-r', generation: 2 });
  let info;
  for (let i = 0; i < 200 && !info; i++) {
    info = events.map((ev) => ev.runtime_info).find((r) => r?.session_id === 'replay-r');
    if (!info) await sleep(50);
  }
  assert.ok(info, 'the stored analysis is replayed');
  assert.equal(info.meeting_analysis.title, 'Standup');
  assert.equal(info.timestamp, 0);
  assert.ok(info.elapsed > 0 && info.elapsed % 128000000 === 0, `elapsed ${info.elapsed}`);
  const intermediate = path.join(dir, 'replayed.intermediate.flac');
  const flacTest = spawnSync('flac', ['-t', '-s', intermediate]);
  assert.equal(flacTest.status, 0, String(flacTest.stderr));
  // Every frame of the checkpoint once: no padding after its last block.
  const recorded = readStereoFlac(path.join(checkpoint, 'audio.flac')).left.length;
  assert.equal(readStereoFlac(intermediate).left.length, recorded);

  // A checkpoint whose audio does not decode to its end is refused, not
  // replayed as far as it goes.
  const damaged = path.join(dir, 'damaged');
  fs.cpSync(checkpoint, damaged, { recursive: true });
  const audio = path.join(damaged, 'audio.flac');
  const bytes = fs.readFileSync(audio);
  for (let i = 0; i < 64; i++) bytes[(bytes.length >> 1) + i] ^= 0x5a;
  fs.writeFileSync(audio, bytes);
  const refused = await addon.replay({
    session_id: 'replay-damaged', auth_context: AUTH, workflow_intent: 'manual_rerun', checkpoint: damaged,
    num_bands: 8, otel_carrier: {}, audio_output: path.join(dir, 'damaged.flac'),
  }).then(() => null, (e) => JSON.parse(e.message));
  assert.ok(refused, 'the replay rejects');
  assert.match(refused.message, /^Failed to read FLAC samples: /);

  const missing = await addon.replay({
    session_id: 'replay-bad', auth_context: AUTH, workflow_intent: 'manual_rerun', checkpoint: path.join(dir, 'none'),
    num_bands: 8, otel_carrier: {},
  }).catch((e) => JSON.parse(e.message));
  assert.equal(missing.code, 'checkpoint_folder_missing');
}));

// A disk that fills up during a meeting: JS hears of the failed checkpoint
// writer through the session's recorder state while the meeting still runs,
// before it stops the meeting, and what fitted on the disk stays decodable.
test('a full disk during a meeting reaches JS before stop_session', async (t) => {
  const disk = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-full-'));
  if (spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=163840,mode=0700', 'tmpfs', disk]).status !== 0) {
    fs.rmSync(disk, { recursive: true, force: true });
    t.skip('cannot mount a tmpfs here');
    return;
  }
  try {
    await withSyntheticMeeting(async (dir, events) => {
      const checkpoint = path.join(disk, 'ckpt');
      await addon.start_session({
        session_id: 'meet-full', auth_context: AUTH, num_bands: 8, otel_carrier: {}, meeting_config: {},
        checkpoint, audio_output: path.join(disk, 'meeting.flac'),
      });
      const told = () => events.map((ev) => ev.state?.sessions?.['meet-full']?.recorder_state)
        .find((s) => s?.error?.code === 'checkpoint_finalize_failed');
      for (let i = 0; i < 600 && !told(); i++) await sleep(50);
      const state = told();
      assert.ok(state, 'the recorder state names the failed checkpoint before the stop');
      assert.match(state.error.message, /^Checkpoint: .*No space left on device/);
      const chunks = events.filter((ev) => kindOf(ev) === 'sync_chunk').length;
      await sleep(500);
      assert.ok(events.filter((ev) => kindOf(ev) === 'sync_chunk').length > chunks, 'the meeting records on');
      await assert.rejects(
        addon.stop_session({ session_id: 'meet-full', reason: 'manual_stop', wait_for: 'checkpoint' }),
        /Checkpoint FLAC finalize failed/);
      const flacTest = spawnSync('flac', ['-t', '-s', path.join(checkpoint, 'audio.flac')]);
      assert.equal(flacTest.status, 0, String(flacTest.stderr));
    });
  } finally {
    spawnSync('umount', ['-l', disk]);
    fs.rmSync(disk, { recursive: true, force: true });
  }
});
