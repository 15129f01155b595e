// The session calls through the real exports, with scripted session bodies
// behind the session server. The runtime is process-wide, so these tests run
// in order in one process.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import { addon } from './addon.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const AUTH = { app_user_id: 'u1' };
const dictation = (id, extra = {}) => ({ session_id: id, auth_context: AUTH, num_bands: 8, otel_carrier: {}, dictation_config: {}, ...extra });
const recording = (id) => ({ session_id: id, auth_context: AUTH, num_bands: 8, otel_carrier: {}, meeting_config: {} });
const stop = (id, reason = 'manual_stop', wait_for = undefined) => ({ session_id: id, reason, wait_for });

async function waitUntil(pred, ms = 5000) {
  const end = Date.now() + ms;
  while (!(await pred())) {
    assert.ok(Date.now() < end, 'condition not met in time');
    await new Promise((r) => setTimeout(r, 5));
  }
}

function script(spec) {
  addon.__test_script_sessions(JSON.stringify(spec));
}
function runs() {
  return JSON.parse(addon.__test_session_runs());
}

// The promise must reject with an Error whose message is exactly this JSON text.
async function rejectsWith(promise, json) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof Error);
    assert.equal(e.code, 'GenericFailure');
    assert.equal(e.message, json);
    return true;
  });
}
async function rejection(promise) {
  try {
    await promise;
  } catch (e) {
    assert.equal(e.code, 'GenericFailure');
    return { text: e.message, json: JSON.parse(e.message) };
  }
  assert.fail('the call did not reject');
}

test('sessions start, pause, resume, update and stop through the real exports', async () => {
  script({ default: {} });
  addon.initialize({ logLevel: 'error' });
  const started = await addon.start_session(dictation('d1'));
  assert.deepEqual(Object.keys(started), ['session_id', 'generation']);
  assert.deepEqual(started, { session_id: 'd1', generation: 1 });

  const ack = { session_id: 'd1', generation: 1 };
  assert.deepEqual(await addon.pause_session({ session_id: 'd1' }), ack);
  assert.deepEqual(await addon.resume_session(['d1']), ack);
  assert.deepEqual(await addon.set_audio_input_device({ session_id: 'd1', audio_input_device_name: 'USB Mic' }), ack);
  assert.deepEqual(await addon.update_dictation_config({ session_id: 'd1', llm_mode: 'cleanup', llm_user_prompt: 'be brief' }), ack);
  assert.deepEqual(await addon.update_meeting_config({ session_id: 'd1', people: [{ name: 'Ann', uuid: 'a' }] }), ack);
  assert.deepEqual(await addon.stop_session(stop('d1', 'manual_discard')), ack);

  const run = runs().find((r) => r.session_id === 'd1');
  assert.deepEqual(run.commands, [
    'Pause',
    'Resume',
    'SetAudioInputDevice { audio_input_device_name: Some("USB Mic") }',
    'DictationConfigUpdate { update: DictationConfigUpdate { session_id: "d1", llm_mode: Some(Cleanup), llm_system_prompt: None, llm_user_prompt: Some("be brief"), llm_prompt_revision: None } }',
    'MeetingConfigUpdate { update: MeetingConfigUpdate { session_id: "d1", people: Some([PeopleCandidate { name: "Ann", uuid: "a" }]), speaker_cues: None } }',
    'Stop { reason: ManualDiscard, wait_for: None }',
  ]);
  assert.equal(run.cancel_token_at_stop, true); // a discard sets the token before the stop is sent

  // The id can start again once its run has ended (the state no longer
  // lists it): the next generation.
  await waitUntil(async () => !('d1' in (await addon.get_state()).sessions));
  assert.deepEqual(await addon.start_session(dictation('d1')), { session_id: 'd1', generation: 2 });
  assert.deepEqual(await addon.stop_session(stop('d1')), { session_id: 'd1', generation: 2 });
});

test('rejections carry the exact SessionError JSON text', async () => {
  await rejectsWith(addon.pause_session(['nope']),
    '{"session_id":"nope","code":"not_found","message":"Session nope not found","retryable":false}');

  await addon.start_session(recording('r1'));
  const dup = await rejection(addon.start_session(recording('r1')));
  assert.deepEqual(Object.keys(dup.json), ['session_id', 'code', 'message', 'retryable']);
  assert.deepEqual(dup.json, { session_id: 'r1', code: 'already_exists', message: 'Session r1 already exists', retryable: true });
  await addon.stop_session(stop('r1'));

  script({ sessions: { q: { refuse_start: { session_id: 'q', code: 'permission_denied', message: 'say "no"\nthen é' } } } });
  await rejectsWith(addon.start_session(dictation('q')),
    '{"session_id":"q","code":"permission_denied","message":"say \\"no\\"\\nthen é","retryable":false}');

  const blank = await rejection(addon.start_session(dictation('b', { auth_context: { app_user_id: '   ' } })));
  assert.deepEqual(blank.json, {
    session_id: 'b', code: 'invalid_state', message: 'Recorder auth_context.app_user_id is required', retryable: false,
  });

  const plugin = await rejection(addon.start_session(dictation('p', {
    plugin_audio_input: { port: 0, token: 'a'.repeat(64), sample_rate: 16000 },
  })));
  assert.equal(plugin.json.code, 'unsupported_stream_configuration');

  // Without scripted bodies the built-in ones run: a recording really opens
  // its input (on a machine without one it fails for that reason).
  addon.__test_script_sessions(null);
  const outcome = await addon.start_session(recording('none')).then(
    async () => { await addon.stop_session(stop('none')); return null; },
    (e) => JSON.parse(e.message));
  if (outcome) {
    assert.equal(outcome.code, 'internal');
    assert.notEqual(outcome.message, 'Recording sessions are not available in this build');
  }
  script({ default: {} });
});

test('a huge session id is echoed by its first 200 characters and its length', async () => {
  const id = 'x'.repeat(16 << 20);
  const shown = `${'x'.repeat(200)}\u2026 (${16 << 20} characters)`;
  for (const call of [() => addon.stop_session(stop(id)), () => addon.pause_session([id]), () => addon.resume_session([id])]) {
    const r = await rejection(call());
    assert.ok(r.text.length < 1000, `an error of ${r.text.length} characters`);
    assert.deepEqual(r.json, { session_id: shown, code: 'not_found', message: `Session ${shown} not found`, retryable: false });
  }
  const long = 'y'.repeat(300);
  await addon.start_session(recording(long));
  const dup = await rejection(addon.start_session(recording(long)));
  assert.equal(dup.json.message, `Session ${'y'.repeat(200)}\u2026 (300 characters) already exists`);
  await addon.stop_session(stop(long));
});

test('repeated stops follow the stop protocol', async () => {
  script({ sessions: { s: { hold_stop_reply: 'stop-s', hold_exit: 'exit-s' } } });
  await addon.start_session(dictation('s'));
  const first = addon.stop_session(stop('s'));
  await new Promise((r) => setTimeout(r, 100));
  const repeat = await rejection(addon.stop_session(stop('s')));
  assert.deepEqual(repeat.json, {
    session_id: 's', code: 'invalid_state',
    message: 'Stop is still in progress; its requested completion has not been confirmed', retryable: true,
  });
  const paused = await rejection(addon.pause_session(['s']));
  assert.equal(paused.json.message, 'session is already stopping');
  addon.__test_open_gate('stop-s');
  assert.deepEqual(await first, { session_id: 's', generation: 1 });
  assert.deepEqual(await addon.stop_session(stop('s')), { session_id: 's', generation: 1 });
  assert.equal((await rejection(addon.stop_session(stop('s', 'manual_stop', 'transcription')))).json.code, 'invalid_state');
  addon.__test_open_gate('exit-s');
});

test('replays resolve with their generation, as a BigInt past 2^32', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'replay-'));
  fs.writeFileSync(path.join(dir, 'metadata.json'),
    JSON.stringify({ session_id: 'x', generation: 4294967295, start_timestamp: 1, num_bands: 8 }, null, 2));
  const r = await addon.replay({ session_id: 'rp', auth_context: AUTH, workflow_intent: 'manual_rerun', checkpoint: dir, num_bands: 8, otel_carrier: {} });
  assert.deepEqual(Object.keys(r), ['session_id', 'generation']);
  assert.equal(r.generation, 4294967296n);
  assert.deepEqual(await addon.stop_session(stop('rp')), { session_id: 'rp', generation: 4294967296n });
  await rejectsWith(addon.stop_session(stop('rp')),
    '{"session_id":"rp","code":"not_found","message":"Session rp not found","retryable":false}');

  script({ sessions: { gone: { replay_error: 'no folder', replay_error_code: 'checkpoint_folder_missing' } } });
  const failed = await rejection(addon.replay({ session_id: 'gone', auth_context: AUTH, workflow_intent: 'manual_rerun', checkpoint: '/nope', num_bands: 8, otel_carrier: {} }));
  assert.deepEqual(failed.json, { session_id: 'gone', code: 'checkpoint_folder_missing', message: 'replay failed: no folder', retryable: false });
  fs.rmSync(dir, { recursive: true, force: true });
});

test('a call pending while shutdown runs still settles', async () => {
  script({ sessions: { slow: { hold_start_reply: 'never', gate_timeout_ms: 400 } } });
  addon.__test_set_ack_timeout_ms(150);
  const pending = addon.start_session(recording('slow'));
  await new Promise((r) => setTimeout(r, 20));
  addon.shutdown(); // waits for the session thread, which ends once its gate times out
  const failed = await rejection(pending);
  assert.equal(failed.json.message, 'start_session timed out after 150ms');
});

test('shutdown stops and joins every session thread', async () => {
  script({ default: {} });
  addon.initialize({ logLevel: 'error' });
  const before = runs().length;
  await addon.start_session(dictation('j1'));
  await addon.start_session(recording('j2'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'replay-'));
  await addon.replay({ session_id: 'j3', auth_context: AUTH, workflow_intent: 'manual_rerun', checkpoint: dir, num_bands: 8, otel_carrier: {}, dictation_config: {} });
  addon.shutdown();
  const mine = runs().slice(before);
  assert.deepEqual(mine.map((r) => [r.session_id, r.body, r.ended]), [
    ['j1', 'dictation', true], ['j2', 'recording', true], ['j3', 'dictation', true],
  ]);
  for (const r of mine) assert.deepEqual(r.commands, ['Stop { reason: ManualStop, wait_for: None }']);
  fs.rmSync(dir, { recursive: true, force: true });
  addon.__test_script_sessions(null);
});

test('shutdown returns even when JS stopped pulling and the event channel is full', () => {
  // In a child process, so that a regression shows as a failure, not a hang.
  const child = spawnSync(process.execPath, [path.join(here, 'fixtures', 'shutdown_with_full_channel.mjs')], {
    env: process.env, timeout: 30000, encoding: 'utf8',
  });
  assert.equal(child.signal, null, 'the child hung');
  assert.equal(child.status, 0, child.stderr);
  assert.match(child.stdout, /shutdown returned/);
});
