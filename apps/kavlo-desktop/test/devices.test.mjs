// Permissions, audio devices and the keepalive switch through the exports.
// The audio devices are this machine's real ones, with an ALSA configuration
// whose default device is the null PCM, so one input exists everywhere.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { addon, assertReturnedError, NOT_INITIALIZED } from './addon.mjs';

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-devices-'));
fs.writeFileSync(path.join(home, '.asoundrc'), 'pcm.!default { type plug slave.pcm "nullpcm" }\npcm.nullpcm { type null }\n');
process.env.HOME = home;  // read when the audio library starts, on the first device call

test('the keepalive switch works without the runtime and takes a flag', () => {
  assert.equal(addon.set_microphone_keepalive_enabled(false), undefined);
  assert.equal(addon.set_microphone_keepalive_enabled(true), undefined);
  assert.throws(() => addon.set_microphone_keepalive_enabled('yes'));
});

test('device and permission calls need the runtime', () => {
  assertReturnedError(addon.list_audio_devices(), NOT_INITIALIZED);
  assertReturnedError(addon.warmup_audio_devices(), NOT_INITIALIZED);
  assertReturnedError(addon.check_permissions(['c', false, false, false, false]), NOT_INITIALIZED);
});

test('with the runtime: permissions, device list and warm-up', () => {
  addon.initialize({ logLevel: 'error' });
  try {
    const r = addon.check_permissions({
      session_id: 'perm-1', request_microphone_permission: false, request_screenshot_permission: false,
      request_system_audio_permission: false, request_accessibility_permission: false,
    });
    assert.deepEqual(Object.keys(r), ['session_id', 'microphone_permission', 'screenshot_permission',
      'system_audio_permission', 'accessibility_permission']);
    assert.equal(r.session_id, 'perm-1');
    for (const k of Object.keys(r).slice(1)) assert.equal(typeof r[k], 'boolean');

    const devices = addon.list_audio_devices();
    assert.ok(Array.isArray(devices));
    assert.ok(devices.length >= 1, 'the null default input is listed');
    for (const d of devices) {
      assert.deepEqual(Object.keys(d), ['name', 'is_default']);
      assert.equal(typeof d.name, 'string');
    }
    assert.ok(devices.some((d) => d.is_default));

    assert.equal(addon.warmup_audio_devices(), undefined);
    assert.equal(addon.warmup_audio_devices(), undefined);
  } finally {
    addon.shutdown();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
