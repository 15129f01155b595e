// Event delivery (recv_event batches and time-outs), the JS form of every
// event kind and of the state objects, the 500 ms state tick and get_state.
// The runtime is process-wide, so these tests run in order in one process.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addon } from './addon.mjs';

const kindOf = (ev) => {
  const keys = Object.keys(ev);
  assert.equal(keys.length, 1, `an event has one property: ${keys}`);
  return keys[0];
};
// Drains what is queued now (ticks included).
async function drain() {
  for (;;) {
    const batch = await addon.recv_event(0);
    if (batch.length === 0) return;
  }
}

test('batches hold at most 256 events in channel order and never wait for more', async () => {
  // No backend monitor: the state's backend status stays null here.
  addon.initialize({ logLevel: 'error', enableOstrelNetworkMonitor: false });
  await drain();
  addon.__test_push_events('power', 300);
  const first = await addon.recv_event(0);
  assert.equal(first.length, 256);
  let power = first.filter((ev) => kindOf(ev) === 'power_event');
  const rest = await addon.recv_event(0);
  power = power.concat(rest.filter((ev) => kindOf(ev) === 'power_event'));
  assert.equal(power.length, 300); // a state tick may sit among them
  for (const ev of power) assert.deepEqual(ev, { power_event: { kind: 'lid_closed' } });

  // One queued event and a long time-out: it comes at once.
  await drain();
  addon.__test_push_events('power', 1);
  const started = Date.now();
  const one = await addon.recv_event(30000);
  assert.ok(one.length >= 1 && Date.now() - started < 10000);
});

test('time-outs: 0 and short waits resolve with [] when nothing comes; -1 reads as the largest wait', async () => {
  // Nothing but a state tick can arrive here, and rarely within a millisecond.
  const onlyTicks = (batch) => batch.every((ev) => kindOf(ev) === 'state');
  await drain();
  assert.ok(onlyTicks(await addon.recv_event(0)));
  assert.ok(onlyTicks(await addon.recv_event(1.9))); // waits 1 ms
  const long = addon.recv_event(-1); // 4294967295 ms
  addon.__test_push_events('power', 1);
  assert.ok((await long).length >= 1);
});

test('an event that cannot be converted is left out and the rest of the batch is delivered', async () => {
  await drain();
  addon.__test_push_events('power', 1);
  addon.__test_push_events('unconvertible', 1);
  addon.__test_push_events('power', 1);
  const batch = await addon.recv_event(0);
  assert.deepEqual(batch.filter((ev) => kindOf(ev) === 'power_event').length, 2);
  assert.equal(batch.some((ev) => kindOf(ev) === 'grpc_auth_token_refresh_requested'), false);
});

test('every event kind has its JS form', async () => {
  await drain();
  addon.__test_push_events('samples');
  const byKind = {};
  for (const ev of await addon.recv_event(0)) byKind[kindOf(ev)] ??= ev[kindOf(ev)];

  assert.deepEqual(byKind.sync_chunk, {
    session_id: 's1', generation: 4294967296n, timestamp: 10, elapsed: 20, sequence_id: 30, duration: 40,
    sys_amplitude: 0.5, sys_spectrum: [0.25, 0.75], sys_vad: 0.125, mic_amplitude: 1, mic_spectrum: [], mic_vad: 0,
  });
  assert.deepEqual(Object.keys(byKind.mic_chunk), [
    'session_id', 'generation', 'timestamp', 'elapsed', 'sequence_id', 'duration', 'mic_amplitude', 'mic_spectrum',
    'mic_vad', 'mic_snr_db']);
  assert.equal(byKind.mic_chunk.mic_snr_db, -3);
  assert.deepEqual(byKind.runtime_info, {
    session_id: 's1', generation: 1, timestamp: 2, elapsed: 3, duration: 4,
    meeting_analysis: {
      title: 'Standup', id: null,
      attendees: [
        { name: 'Ann', is_speaking: true, image: null, uuid: 'u1', match_source: 'meeting' },
        { name: 'Bob', is_speaking: false, image: 'data:image/jpeg;base64,AA', uuid: null, match_source: null },
      ],
      image: null,
    },
  });
  assert.deepEqual(byKind.power_event, { kind: 'lid_closed' });
  assert.deepEqual(byKind.meeting_capture_stopped, { session_id: 'm1', generation: 2, reason: 'meeting_ended_timeout' });
  assert.deepEqual(byKind.meeting_checkpoint_ready, { session_id: 'm1', generation: 2, reason: 'manual_stop' });
  assert.deepEqual(byKind.session_audio_output_ready, { session_id: 'd1', generation: 3, session_kind: 'dictation', path: '/tmp/out.flac' });
  assert.deepEqual(byKind.model_warm_up_status, { model: 'turn_detector', phase: 'error', error: 'no model' });
  assert.deepEqual(byKind.grpc_auth_token_refresh_requested, { session_id: 's1', reason: null });

  const state = byKind.state;
  assert.deepEqual(Object.keys(state), ['sessions', 'ostrel_network', 'timestamp', 'meeting_app', 'meeting_app_info']);
  assert.deepEqual(state.sessions.m1, {
    generation: 7, session_kind: 'meeting', session_mode: 'replay', inference_backend: 'server',
    recorder_state: { error: { code: 'checkpoint_audio_missing', message: 'no audio' } }, stop_reason: null,
    enable_meeting_analysis: false, noise_suppression: false, echo_cancellation: false,
  });
  assert.equal(state.sessions.d1.recorder_state, 'paused');
  assert.equal(state.sessions.d1.stop_reason, 'manual_stop');
  assert.equal(state.sessions.d1.inference_backend, 'local');
  assert.deepEqual(state.ostrel_network, { is_reachable: true, latency_ms: 12, jitter_ms: null, error: null, checked_at: 1700000000000n });
  assert.equal(state.timestamp, 123);
  assert.equal(state.meeting_app, 'GoogleMeet');
  assert.deepEqual(state.meeting_app_info, { pid: 42, app_type: 'GoogleMeet', app_name: 'Chrome', bundle_id: 'com.google.Chrome', window_title: null });

  const snap = byKind.session_workflow_snapshot;
  assert.deepEqual(Object.keys(snap), [
    'session_id', 'generation', 'version', 'session_kind', 'recorder_lifecycle', 'recorder_session', 'dictation_state',
    'meeting_state', 'meeting_save_progress']);
  assert.equal(snap.recorder_lifecycle, 'active');
  assert.equal(snap.recorder_session.recorder_state, 'paused');
  const d = snap.dictation_state;
  assert.deepEqual(Object.keys(d), [
    'session_id', 'generation', 'event_timestamp_ms', 'lifecycle_phase', 'status', 'state', 'result_text',
    'raw_result_text', 'cleanup_text', 'cleanup_is_final', 'cleanup_error', 'cleanup_inference_metrics',
    'asr_finalization_metrics', 'error_code', 'error']);
  assert.equal(d.event_timestamp_ms, 1700000000000n);
  assert.equal(d.lifecycle_phase, 'cleanup_first_partial');
  assert.equal(d.status, 'waiting');
  assert.equal(d.cleanup_is_final, false);
  assert.deepEqual(d.state, {
    audio_time: 1.5, sequence_id: 3,
    transcripts: [{ uuid: 'local-1-unconfirmed', text: 'hello', start_time: 0, end_time: 1.5, speaker: null, people: null, is_final: false, track: 'microphone', detected_language: 'en' }],
  });
  assert.equal(Object.keys(d.cleanup_inference_metrics).length, 12);
  assert.ok(Object.values(d.cleanup_inference_metrics).every((v) => v === null));
  assert.deepEqual(d.asr_finalization_metrics, { drain_wait_ms: 10, final_transcribe_ms: 20 });
  assert.deepEqual(snap.meeting_state, {
    session_id: 'd1', generation: 1, status: 'incomplete', state: null, error: null, error_code: null,
    upload_progress: null, meeting_job_status: 'diarizing', meeting_job_progress: null,
  });
  assert.deepEqual(snap.meeting_save_progress, { phase: 'finalizing_checkpoint', elapsed_seconds: 1.5, remaining_seconds: null, updated_at_ms: 99 });
});

test('state arrives about every 500 ms and get_state has the same shape', async () => {
  await drain();
  const stamps = [];
  while (stamps.length < 3) {
    for (const ev of await addon.recv_event(3000)) if (kindOf(ev) === 'state') stamps.push(ev.state.timestamp);
  }
  for (let i = 1; i < stamps.length; i++) {
    assert.equal(typeof stamps[i], 'bigint');
    assert.ok(stamps[i] - stamps[i - 1] >= 450_000_000n, `ticks ${stamps[i] - stamps[i - 1]} ns apart`);
  }
  const state = await addon.get_state();
  assert.deepEqual(Object.keys(state), ['sessions', 'ostrel_network', 'timestamp', 'meeting_app', 'meeting_app_info']);
  assert.deepEqual(state.sessions, {});
  assert.equal(state.ostrel_network, null);
  assert.equal(state.meeting_app, null);
  assert.equal(state.meeting_app_info, null);
  assert.ok(state.timestamp > stamps[0]);
});

test('a running session is listed in the state, and its end is broadcast at once', async () => {
  addon.__test_script_sessions(JSON.stringify({ sessions: { live: { hold_exit: 'live-exit' } } }));
  await addon.start_session({ session_id: 'live', auth_context: { app_user_id: 'u' }, num_bands: 4, otel_carrier: {}, dictation_config: {} });
  const s = (await addon.get_state()).sessions.live;
  assert.deepEqual(s, {
    generation: 1, session_kind: 'dictation', session_mode: 'live', inference_backend: 'server', recorder_state: 'recording',
    stop_reason: null, enable_meeting_analysis: false, noise_suppression: false, echo_cancellation: false,
  });
  // Once a tick has seen it, the session gets a final snapshot when it goes.
  let seen = false;
  while (!seen) for (const ev of await addon.recv_event(2000)) if (kindOf(ev) === 'state' && 'live' in ev.state.sessions) seen = true;
  await addon.stop_session({ session_id: 'live', reason: 'manual_stop' });
  await drain();
  addon.__test_open_gate('live-exit');
  // The session's end triggers its own broadcast: a state without it and a
  // final inactive snapshot, well before the next 500 ms tick could matter.
  let gone = false;
  let inactive = false;
  const end = Date.now() + 3000;
  while (!(gone && inactive) && Date.now() < end) {
    for (const ev of await addon.recv_event(1000)) {
      if (kindOf(ev) === 'state' && !('live' in ev.state.sessions)) gone = true;
      if (kindOf(ev) === 'session_workflow_snapshot' && ev.session_workflow_snapshot.session_id === 'live' &&
          ev.session_workflow_snapshot.recorder_lifecycle === 'inactive') inactive = true;
    }
  }
  assert.ok(gone, "state without the session");
  assert.ok(inactive, "final inactive snapshot");
  addon.shutdown();
  addon.__test_script_sessions(null);
});
