// Loads the addon from the build and offers the checks the tests share.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.KAVLO_BUILD_DIR ?? path.resolve(here, '../../../build');
const require = createRequire(import.meta.url);

// Tests load the test twin (build/test-out/), which adds the test-only
// exports (`__test_*`) to the deliverable's surface (build/out/).
export const addonPath = path.join(buildDir, 'test-out', 'libkavlo_desktop.node');
export const deliverablePath = path.join(buildDir, 'out', 'libkavlo_desktop.node');
export const addon = require(addonPath);

// The module's JS surface: its 41 functions and 2 enumeration objects.
export const FUNCTIONS = [
  'initialize', 'shutdown', 'get_runtime_info', 'start_session', 'pause_session', 'resume_session', 'stop_session',
  'replay', 'update_dictation_config', 'update_meeting_config', 'set_audio_input_device', 'recv_event', 'get_state',
  'check_permissions', 'list_audio_devices', 'warmup_audio_devices', 'set_microphone_keepalive_enabled',
  'get_system_memory_diagnostics', 'warm_up_models', 'get_models_status', 'get_model_requirements',
  'clear_model_warm_up_status', 'run_model_benchmark', 'set_recorder_context', 'set_recorder_auth_context',
  'set_grpc_auth_token', 'configure_e2e_resilience', 'reset_e2e_resilience', 'label_people', 'reset_meeting_upload',
  'set_dictation_llm_api_config', 'set_dictation_local_llm_enabled', 'set_dictation_local_llm_profile',
  'unload_dictation_local_llm', 'preview_dictation_transform', 'generate_meeting_notes', 'generate_voice_notes',
  'start_hotword_pool_maintainer', 'stop_hotword_pool_maintainer', 'snapshot_hotword_pool',
  'get_hotword_pool_debug_snapshot',
];
export const ENUMS = ['PreloadModel', 'BenchmarkModel'];

export const NOT_INITIALIZED = 'kavlo is not initialized (call initialize first)';

// Converts `value` as the named record through the test hook; returns the
// parsed JSON (raw: the JSON text).
export function echo(type, value) {
  return JSON.parse(addon.__test_echo_record(type, value));
}
export function echoRaw(type, value) {
  return addon.__test_echo_record(type, value);
}

// fn() must throw an Error with exactly this code and message.
export function throwsExactly(fn, code, message) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof Error, `not an Error: ${e}`);
    assert.equal(e.message, message);
    assert.equal(e.code, code);
    return true;
  });
}

// The value a call returns (not throws) when it fails after conversion.
export function assertReturnedError(value, message, code = 'GenericFailure') {
  assert.ok(value instanceof Error, `expected a returned Error, got ${value}`);
  assert.ok(!(value instanceof Promise));
  assert.equal(value.message, message);
  assert.equal(value.code, code);
}

// The argument got through conversion: with no runtime, a runtime-dependent
// export then returns the not-initialised Error.
export function assertConverted(fn) {
  assertReturnedError(fn(), NOT_INITIALIZED);
}

// Makes application `name` (process `pid`) frontmost with one focused window
// titled `title` whose static texts are `lines`, on the stand-in screen.
export function showWindow(pid, name, title, lines) {
  addon.__test_meeting_platform(JSON.stringify({
    apps: [{ pid, name, active: true }],
    accessibility: [{
      pid,
      tree: {
        role: 'AXApplication',
        focused_window: {
          role: 'AXWindow', title, frame: [0, 0, 1000, 800],
          children: lines.map((value, i) => ({ role: 'AXStaticText', value, frame: [10, 10 + 30 * i, 600, 20] })),
        },
      },
    }],
  }));
}

// Polls `fn` every 50 ms until it returns something truthy, which it
// returns; fails after `ms`.
export async function until(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
