// How sessions end when their input goes away, at shutdown and at process
// exit, through the deliverable (build/out) in child processes with a private
// sound server (fixtures/lifecycle_child.mjs): the process survives, the
// failure reaches JS and what was captured is finalised.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { startServer } from './ostrel_server.mjs';
import { startSoundServer } from '../../../tools/sound-server.mjs';
import { syntheticSpeech, writeWav } from './fixtures/speech.mjs';

const here = import.meta.dirname;
const buildDir = process.env.KAVLO_BUILD_DIR ?? path.resolve(here, '../../../build');
const CHILD = path.join(here, 'fixtures', 'lifecycle_child.mjs');
const MODEL_TOOL = path.join(buildDir, 'apps/vantro-models/cpp/fuzz/vx_test_model');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-lifecycle-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function writeModel(family, file, ...args) {
  const r = spawnSync(MODEL_TOOL, [family, file, ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return file;
}

// Seeded on-device meeting models: a small recogniser and a diarizer.
function meetingModels(dir, sortformer = 'sortformer') {
  return {
    KAVLO_SORTFORMER_MODEL_PATH: writeModel(sortformer, path.join(dir, 'sortformer.gguf')),
    KAVLO_QWEN3_ASR_MODEL_PATH: writeModel('qwen3_asr', path.join(dir, 'qwen3.gguf')),
    KAVLO_PARAKEET_MODEL_PATH: writeModel('parakeet', path.join(dir, 'parakeet.gguf')),
  };
}

function speechWav(dir, seconds) {
  const rate = 16000;
  const file = path.join(dir, 'speech.wav');
  writeWav(file, syntheticSpeech(seconds * rate, rate), rate);
  return file;
}

// A private sound server for one test, stopped after it (also when the
// child died).
async function soundServer(t) {
  const server = await startSoundServer();
  t.after(() => server.stop());
  return { ...server.env, KAVLO_TEST_SOUND_PID: String(server.pid) };
}

// Runs one scenario; returns its exit and the JSON line it printed.
function runChild(scenario, dir, env = {}) {
  const r = spawnSync(process.execPath, [CHILD, scenario, dir], {
    env: { ...process.env, ...env }, encoding: 'utf8', timeout: 150000,
  });
  const line = r.stdout.trim().split('\n').filter((l) => l.startsWith('{')).at(-1);
  return { status: r.status, signal: r.signal, stderr: r.stderr, out: line ? JSON.parse(line) : null };
}

function assertSurvived(run) {
  assert.equal(run.signal, null, `the process died of ${run.signal}: ${run.stderr.slice(-2000)}`);
  assert.equal(run.status, 0, run.stderr.slice(-2000));
  assert.ok(run.out, 'the child reported');
}

// What a stop announces and leaves, here with the reason recorder_error.
function assertFinalisedAfterRecorderError(run, dir) {
  const { out } = run;
  const last = out.snapshots.at(-1);
  assert.equal(last.lifecycle, 'inactive');
  assert.ok(last.recorder_state?.error, `the last snapshot keeps the error: ${JSON.stringify(last)}`);
  assert.notEqual(last.recorder_state.error.code, 'unsupported_stream_configuration');
  const kinds = out.notices.map((n) => n.kind);
  assert.deepEqual(kinds, ['meeting_capture_stopped', 'meeting_checkpoint_ready', 'session_audio_output_ready']);
  assert.ok(out.notices.slice(0, 2).every((n) => n.reason === 'recorder_error'), JSON.stringify(out.notices));
  const flac = spawnSync('flac', ['-t', '-s', path.join(dir, 'ckpt', 'audio.flac')]);
  assert.equal(flac.status, 0, String(flac.stderr));
  assert.ok(fs.statSync(path.join(dir, 'session.flac')).size > 0);
}

for (const route of ['local', 'backend', 'none']) {
  test(`a meeting whose sound server goes away ends as after a stop (route ${route})`, { timeout: 150000 }, async (t) => {
    const dir = tempDir(t);
    const env = { ...meetingModels(dir), ...(await soundServer(t)), KAVLO_TEST_BACKEND: route };
    if (route === 'backend') {
      const backend = await startServer(['--meeting']);
      t.after(() => backend.stop());
      env.OSTREL_GRPC_URL = backend.url;
    }
    const run = runChild('server-lost', dir, env);
    assertSurvived(run);
    assert.ok(run.out.start.ok, run.out.start.error);
    assertFinalisedAfterRecorderError(run, dir);
    const meeting = run.out.snapshots.map((s) => s.meeting).filter(Boolean).at(-1);
    // The transcript covers less than was captured.
    if (route === 'none') assert.equal(meeting, undefined);
    else assert.equal(meeting?.status, 'incomplete', JSON.stringify(meeting));
  });
}

test('a meeting started without any sound server settles with the device error', { timeout: 120000 }, (t) => {
  const dir = tempDir(t);
  const run = runChild('no-server', dir, { ...meetingModels(dir), KAVLO_TEST_BACKEND: 'local' });
  assertSurvived(run);
  assert.equal(run.out.start.ok, false);
  const error = JSON.parse(run.out.start.error);
  assert.equal(error.session_id, 'm1');
  assert.notEqual(error.code, 'unsupported_stream_configuration');
  assert.ok(run.out.snapshots.at(-1).recorder_state?.error, JSON.stringify(run.out.snapshots.at(-1)));
});

test('shutdown during a live on-device meeting returns at once and the meeting is finalised without its transcript', { timeout: 180000 }, async (t) => {
  const dir = tempDir(t);
  // The released diarizer's shapes: on a small machine the live transcript
  // falls behind the audio.
  const models = meetingModels(dir, 'sortformer_full');
  const run = runChild('shutdown-live', dir, { ...models, ...(await soundServer(t)), KAVLO_TEST_SPEECH: speechWav(dir, 20), KAVLO_TEST_RUN_MS: '8000' });
  assertSurvived(run);
  assert.ok(run.out.start.ok, run.out.start.error);
  // Waiting for the transcript takes minutes here. shutdown() returns after
  // at most 2 s (this bound allows for a loaded machine); what still ends
  // then finishes before the process exits, so the files are complete.
  assert.ok(run.out.shutdown_ms < 15000, `shutdown took ${run.out.shutdown_ms} ms`);
  const flac = spawnSync('flac', ['-t', '-s', path.join(dir, 'ckpt', 'audio.flac')]);
  assert.equal(flac.status, 0, String(flac.stderr));
  assert.ok(fs.statSync(path.join(dir, 'session.flac')).size > 0);
});

test('a process that exits while recognisers load (a dictation and a warm-up) exits cleanly', { timeout: 240000 }, (t) => {
  const dir = tempDir(t);
  // A recogniser with full-width encoder layers takes a while to load.
  const env = {
    KAVLO_QWEN3_ASR_MODEL_PATH: writeModel('qwen3_asr', path.join(dir, 'qwen3.gguf'), '8'),
    KAVLO_TEST_SPEECH: speechWav(dir, 2),
  };
  for (const exitMs of [100, 400, 900]) {
    const run = runChild('exit-loading', dir, { ...env, KAVLO_TEST_EXIT_MS: String(exitMs) });
    assertSurvived(run);
    assert.ok(run.out.start.ok, run.out.start.error);
  }
});
