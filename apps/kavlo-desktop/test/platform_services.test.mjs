// The device, permission and model-requirement calls reach the platform
// through the runtime's one record of platform hooks, the same record the
// sessions and the state tick use.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { addon } from './addon.mjs';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-platform-'));
fs.writeFileSync(path.join(dir, '.asoundrc'), 'pcm.!default { type plug slave.pcm "nullpcm" }\npcm.nullpcm { type null }\n');
process.env.HOME = dir;
const logFile = path.join(dir, 'kavlo.log');
process.env.KAVLO_LOG_FILE_PATH = logFile;  // read by the first initialize of this process

test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

test('warmup_audio_devices warms the system-audio side too', () => {
  addon.initialize({ logLevel: 'info' });
  try {
    assert.equal(addon.warmup_audio_devices(), undefined);
  } finally {
    addon.shutdown();
  }
  const log = fs.readFileSync(logFile, 'utf8');
  assert.match(log, /System recorder warm-up/);
});

test('the JS calls use the hooks of the runtime record', async () => {
  const script = {
    permissions: { microphone: false, screenshot: true, system_audio: false, accessibility: true },
    devices: [{ name: 'Scripted Mic A', is_default: false }, { name: 'Scripted Mic B', is_default: true }],
    model_requirements: [{ model_id: 'scripted-model', min_version: '9.9.9', category: 'asr' }],
  };
  addon.__test_fake_platform(JSON.stringify(script));
  addon.initialize({ logLevel: 'error' });
  try {
    assert.deepEqual(addon.check_permissions(['p-1', false, false, false, false]), {
      session_id: 'p-1', microphone_permission: false, screenshot_permission: true,
      system_audio_permission: false, accessibility_permission: true,
    });
    assert.deepEqual(addon.list_audio_devices(), script.devices);
    assert.equal(addon.warmup_audio_devices(), undefined);
    assert.equal(addon.warmup_audio_devices(), undefined);
    assert.deepEqual(addon.get_model_requirements(), script.model_requirements);
    // The state tick reads the same record's clock.
    assert.equal(BigInt((await addon.get_state()).timestamp), 1000000000n);

    assert.deepEqual(JSON.parse(addon.__test_fake_platform_calls()), {
      permission_checks: 1, device_lists: 1, microphone_warm_ups: 2, system_audio_warm_ups: 2,
      model_requirement_reads: 1,
    });
  } finally {
    addon.shutdown();
    addon.__test_fake_platform(null);
  }
});

test('a malformed platform script is refused at once', () => {
  assert.throws(() => addon.__test_fake_platform('{"devices": [{"is_default": true}]}'));
  assert.throws(() => addon.__test_fake_platform('not json'));
});
