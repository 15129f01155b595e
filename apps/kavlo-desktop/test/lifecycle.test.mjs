// The module's surface and the runtime lifecycle: registration, initialize,
// shutdown, get_runtime_info, the not-initialised path and event delivery.
// The runtime is process-wide, so these tests run in order in one process.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { addon, assertReturnedError, ENUMS, FUNCTIONS, NOT_INITIALIZED, throwsExactly } from './addon.mjs';


const AUTH = { app_user_id: 'u1' };
const START = { session_id: 's1', auth_context: AUTH, num_bands: 24, otel_carrier: {} };

// Runtime-dependent exports with arguments that convert.
const RUNTIME_CALLS = {
  start_session: () => addon.start_session(START),
  pause_session: () => addon.pause_session(['s1']),
  resume_session: () => addon.resume_session(['s1']),
  stop_session: () => addon.stop_session(['s1', 'manual_stop']),
  replay: () => addon.replay(['r', AUTH, 'manual_rerun', '/cp', 1, null, null, null, null, {}]),
  update_dictation_config: () => addon.update_dictation_config(['s1']),
  update_meeting_config: () => addon.update_meeting_config(['s1']),
  set_audio_input_device: () => addon.set_audio_input_device(['s1']),
  recv_event: () => addon.recv_event(0),
  get_state: () => addon.get_state(),
  check_permissions: () => addon.check_permissions(['c', false, false, false, false]),
  list_audio_devices: () => addon.list_audio_devices(),
  warmup_audio_devices: () => addon.warmup_audio_devices(),
  warm_up_models: () => addon.warm_up_models({}),
  get_model_requirements: () => addon.get_model_requirements(),
  set_recorder_context: () => addon.set_recorder_context({}),
  set_recorder_auth_context: () => addon.set_recorder_auth_context({}),
  set_grpc_auth_token: () => addon.set_grpc_auth_token(null),
  label_people: () => addon.label_people(['s1', AUTH, []]),
  reset_meeting_upload: () => addon.reset_meeting_upload(['s1', 'manual_delete_before_regenerate', AUTH]),
  preview_dictation_transform: () => addon.preview_dictation_transform(['t']),
  generate_meeting_notes: () => addon.generate_meeting_notes(['t'], () => {}),
  generate_voice_notes: () => addon.generate_voice_notes(['t'], () => {}),
};

function assertStateEvent(ev) {
  assert.deepEqual(Object.keys(ev), ['state']);
  assert.equal(typeof ev.state, 'object');
  assert.equal(typeof ev.state.timestamp, 'bigint');
}

test('the module registers its 41 functions and two enumeration objects', () => {
  const names = Object.keys(addon).filter((n) => !n.startsWith('__test_'));
  assert.deepEqual([...names].sort(), [...FUNCTIONS, ...ENUMS].sort());
  for (const name of FUNCTIONS) {
    assert.equal(typeof addon[name], 'function', name);
    assert.equal(addon[name].name, name);
  }
  assert.deepEqual(addon.PreloadModel, {
    Asr: 0, Llm: 2, Vad: 3, Aec: 4, Ns: 5, TurnDetector: 6, LangId: 7, DiarizationSortformer: 8, Deim: 9, Surya: 10,
  });
  assert.deepEqual(addon.BenchmarkModel, { Vad: 'vad', Aec: 'aec', Ns: 'ns' });
});

test('get_runtime_info works without a runtime', () => {
  const info = addon.get_runtime_info();
  assert.deepEqual(Object.keys(info), ['kavloDesktopVersion', 'ggmlVersion']);
  assert.equal(info.kavloDesktopVersion, '0.1.0');
  assert.equal(typeof info.ggmlVersion, 'string');
  assert.notEqual(info.ggmlVersion, '');
});

test('before initialize, every runtime-dependent call returns the not-initialised Error', () => {
  for (const [name, call] of Object.entries(RUNTIME_CALLS)) {
    const value = call();
    assert.ok(!(value instanceof Promise), name);
    assertReturnedError(value, NOT_INITIALIZED);
  }
  // Conversion still comes first.
  throwsExactly(() => addon.recv_event('5'), 'NumberExpected', 'Expected a number, got String');
  throwsExactly(() => addon.start_session(null), 'InvalidArg', 'invalid type: unit value, expected struct Start');
  // The status table needs no runtime.
  assert.ok(Array.isArray(addon.get_models_status()));
});

test('shutdown before any initialize returns undefined', () => {
  assert.equal(addon.shutdown(), undefined);
});

test('bad InitializeOptions throw and leave the slot empty', () => {
  const cases = [
    [{ logLevel: 5 }, 'StringExpected', 'Expected a string, got Number on InitializeOptions.logLevel'],
    [{ logLevel: null }, 'StringExpected', 'Expected a string, got Null on InitializeOptions.logLevel'],
    [{ enableOstrelNetworkMonitor: 'yes' }, 'BooleanExpected',
      'Expected a boolean, got String on InitializeOptions.enableOstrelNetworkMonitor'],
    [{ enableMeetingAnalysis: 1 }, 'BooleanExpected', 'Expected a boolean, got Number on InitializeOptions.enableMeetingAnalysis'],
    [{ enableMeetingAnalysis: null }, 'BooleanExpected', 'Expected a boolean, got Null on InitializeOptions.enableMeetingAnalysis'],
  ];
  for (const [options, code, message] of cases) {
    throwsExactly(() => addon.initialize(options), code, message);
    assertReturnedError(addon.start_session(START), NOT_INITIALIZED);
  }
  const boom = new Error('getter failed');
  assert.throws(() => addon.initialize({ get logLevel() { throw boom; } }), (e) => e === boom);
  assertReturnedError(addon.recv_event(0), NOT_INITIALIZED);
});

test('initialize starts the runtime; a second initialize changes nothing', async () => {
  // Without the backend monitor, whose first check publishes a state at once.
  assert.equal(addon.initialize({ logLevel: 'WARN', enableOstrelNetworkMonitor: false }), undefined);
  assert.equal(addon.initialize({ logLevel: 'trace', enableMeetingAnalysis: false }), undefined);
  assert.equal(addon.initialize(null), undefined);

  // The runtime is up: calls get past the slot.
  assert.deepEqual((await addon.get_state()).sessions, {});

  // Only state ticks arrive; on a slow machine one may already be queued.
  (await addon.recv_event(0)).forEach(assertStateEvent);
  const batch = await addon.recv_event(3000);
  assert.ok(batch.length >= 1, 'a state tick arrives within 3 s');
  batch.forEach(assertStateEvent);
});

test('state ticks queue up and a batch takes them without waiting for more', async () => {
  await addon.recv_event(3000); // drain
  await sleep(1600); // about three ticks
  const started = Date.now();
  const batch = await addon.recv_event(30000);
  assert.ok(batch.length >= 2 && batch.length <= 256, `batch of ${batch.length}`);
  batch.forEach(assertStateEvent);
  const stamps = batch.map((ev) => ev.state.timestamp);
  assert.deepEqual([...stamps].sort((a, b) => (a < b ? -1 : 1)), stamps); // channel order
  assert.ok(Date.now() - started < 10000, 'the batch did not wait for a full batch');
});

test('shutdown empties the slot; get_runtime_info still answers', () => {
  assert.equal(addon.shutdown(), undefined);
  assertReturnedError(addon.start_session(START), NOT_INITIALIZED);
  assertReturnedError(addon.recv_event(0), NOT_INITIALIZED);
  assert.equal(addon.get_runtime_info().kavloDesktopVersion, '0.1.0');
  assert.equal(addon.shutdown(), undefined);
});

test('a new initialize has a fresh event channel', async () => {
  addon.initialize();
  await sleep(1200); // ticks queue on this runtime's channel
  addon.shutdown();
  addon.initialize({ enableOstrelNetworkMonitor: false });
  assert.deepEqual(await addon.recv_event(0), []); // the old ticks are gone
  assertStateEvent((await addon.recv_event(3000))[0]);
  addon.shutdown();
});

test('a waiting recv_event resolves with an empty batch once shutdown closes the channel', async () => {
  addon.initialize({ enableOstrelNetworkMonitor: false });
  const pending = addon.recv_event(); // no time-out
  addon.shutdown(); // before the first tick
  assert.deepEqual(await pending, []);
});
