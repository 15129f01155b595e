// The dictation LLM controls, the transform preview and the voice and
// meeting notes streams as JS sees them.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import { test } from 'node:test';

import { addon, addonPath, assertReturnedError, throwsExactly, NOT_INITIALIZED } from './addon.mjs';

// A loopback chat-completions endpoint answering every request with `content`.
async function withEndpoint(content, fn) {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content } }] }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    return await fn(`http://127.0.0.1:${server.address().port}/v1`);
  } finally {
    server.close();
  }
}

test('set_dictation_llm_api_config reads its object and clears on blanks', () => {
  assert.equal(addon.set_dictation_llm_api_config(undefined), undefined);
  assert.equal(addon.set_dictation_llm_api_config(null), undefined);
  assert.equal(addon.set_dictation_llm_api_config({ baseUrl: '  ', model: 'm' }), undefined);
  assert.equal(addon.set_dictation_llm_api_config({ baseUrl: 'http://h', model: 'm' }), undefined);
  throwsExactly(() => addon.set_dictation_llm_api_config({ model: 'm' }), 'InvalidArg', 'Missing field `baseUrl`');
  throwsExactly(() => addon.set_dictation_llm_api_config({ baseUrl: 'u' }), 'InvalidArg', 'Missing field `model`');
  throwsExactly(() => addon.set_dictation_llm_api_config({ baseUrl: 1, model: 'm' }), 'StringExpected',
    'Expected a string, got Number on ApiModelCleanupConfig.baseUrl');
  throwsExactly(() => addon.set_dictation_llm_api_config({ baseUrl: 'u', model: 'm', apiKey: 5 }), 'StringExpected',
    'Expected a string, got Number on ApiModelCleanupConfig.apiKey');
  addon.set_dictation_llm_api_config(null);
  throwsExactly(() => addon.set_dictation_local_llm_enabled('yes'), 'BooleanExpected', 'Expected a boolean, got String');
  assert.equal(addon.set_dictation_local_llm_enabled(true), undefined);
  assert.equal(addon.set_dictation_local_llm_profile('efficient'), undefined);
  assert.equal(addon.set_dictation_local_llm_profile('quality'), undefined);
  assert.equal(addon.unload_dictation_local_llm(), undefined);
  assert.equal(addon.unload_dictation_local_llm(), undefined);
});

test('preview_dictation_transform resolves to exactly one of text or error', async () => {
  assertReturnedError(addon.preview_dictation_transform({ transcript: 't' }), NOT_INITIALIZED);
  addon.initialize({ logLevel: 'error' });
  try {
    assert.deepEqual(await addon.preview_dictation_transform({ transcript: ' \n ' }),
      { error: 'Transform preview transcript is empty' });
    addon.set_dictation_local_llm_enabled(false);
    assert.deepEqual(await addon.preview_dictation_transform({ transcript: 'hello' }),
      { error: 'Transform preview did not build an LLM request' });
    await withEndpoint('<think>hm</think> Hello. ', async (baseUrl) => {
      addon.set_dictation_llm_api_config({ baseUrl, model: 'm', apiKey: 'k' });
      assert.deepEqual(await addon.preview_dictation_transform({ transcript: 'uh hello' }), { text: 'Hello.' });
    });
    await withEndpoint('   ', async (baseUrl) => {
      addon.set_dictation_llm_api_config({ baseUrl, model: 'm' });
      assert.deepEqual(await addon.preview_dictation_transform({ transcript: 'uh hello' }),
        { error: 'Transform preview did not build an LLM request' });
    });
  } finally {
    addon.set_dictation_llm_api_config(null);
    addon.set_dictation_local_llm_enabled(true);
    addon.shutdown();
  }
});

test('generate_voice_notes streams to the callback and settles after the final event', async () => {
  assertReturnedError(addon.generate_voice_notes({ transcript: 't' }, () => {}), NOT_INITIALIZED);
  assert.throws(() => addon.generate_voice_notes({ transcript: 't' }, 'not a function'));
  addon.initialize({ logLevel: 'error' });
  try {
    const events = [];
    let finalHandled = false;
    const done = addon.generate_voice_notes({ transcript: '   ' }, function (ev) {
      assert.equal(this, undefined);
      events.push(ev);
      if (ev.is_final) finalHandled = true;
    });
    assert.equal(await done, null);
    assert.ok(finalHandled);
    assert.deepEqual(events, [{ text: null, is_final: true, error: 'Voice notes generation failed (empty transcript)' }]);

    addon.set_dictation_local_llm_enabled(false);
    const more = [];
    assert.equal(await addon.generate_voice_notes(['hello'], (ev) => more.push(ev)), null);
    assert.deepEqual(more, [{ text: null, is_final: true, error: 'Local LLM is disabled by app policy' }]);
  } finally {
    addon.set_dictation_local_llm_enabled(true);
    addon.shutdown();
  }
});

// Meeting events before the final one are keep-alive heartbeats here (at
// most one: the setup fails at once); the final event carries the error.
const HEARTBEAT = { text: null, is_final: false, error: null, rolling_progress: 0 };
function assertMeetingFailure(events, error) {
  assert.deepEqual(events.at(-1), { text: null, is_final: true, error });
  assert.ok(events.length <= 2, JSON.stringify(events));
  for (const ev of events.slice(0, -1)) assert.deepEqual(ev, HEARTBEAT);
}

test('generate_meeting_notes streams to the callback and settles after the final event', async () => {
  assertReturnedError(addon.generate_meeting_notes({ transcript: 't' }, () => {}), NOT_INITIALIZED);
  assert.throws(() => addon.generate_meeting_notes({ transcript: 't' }, 'not a function'));
  addon.initialize({ logLevel: 'error' });
  try {
    const events = [];
    let finalHandled = false;
    const done = addon.generate_meeting_notes({ transcript: ' \n ', template: 'T' }, function (ev) {
      assert.equal(this, undefined);
      assert.equal(finalHandled, false, 'nothing follows the final event');
      events.push(ev);
      if (ev.is_final) finalHandled = true;
    });
    assert.equal(await done, null);
    assert.ok(finalHandled);
    assertMeetingFailure(events, 'Meeting notes generation failed (empty transcript)');

    // Two overlapping requests stream independently.
    addon.set_dictation_local_llm_enabled(false);
    const a = [], b = [];
    const both = await Promise.all([
      addon.generate_meeting_notes({ transcript: 'hello' }, (ev) => a.push(ev)),
      addon.generate_voice_notes({ transcript: 'hello' }, (ev) => b.push(ev)),
    ]);
    assert.deepEqual(both, [null, null]);
    assertMeetingFailure(a, 'Meeting notes generation unavailable (missing LLM config)');
    assert.deepEqual(b, [{ text: null, is_final: true, error: 'Local LLM is disabled by app policy' }]);
  } finally {
    addon.set_dictation_local_llm_enabled(true);
    addon.shutdown();
  }
});

// A callback that throws on the final event: Node sees an uncaught
// exception, and the promise rejects.
const THROWING = `
const addon = require(process.argv[1]);
const op = process.argv[2];
process.on('uncaughtException', (e) => console.log('uncaught ' + e.message));
addon.initialize({ logLevel: 'error' });
addon[op]({ transcript: '' }, () => { throw new Error('boom'); }).then(
  () => console.log('resolved'),
  (e) => { console.log('rejected ' + e.code + ' ' + e.message); addon.shutdown(); });
`;

test('a callback that throws on the final event makes the promise reject', () => {
  for (const op of ['generate_voice_notes', 'generate_meeting_notes']) {
    const r = spawnSync(process.execPath, ['-e', THROWING, addonPath, op], { encoding: 'utf8', timeout: 60000 });
    assert.match(r.stdout, /uncaught boom/);
    assert.doesNotMatch(r.stdout, /resolved/);
    assert.match(r.stdout, new RegExp(`rejected GenericFailure ${op} stream worker exited without signalling completion`));
  }
});

// Without an uncaughtException handler a throwing callback ends the process
// as any uncaught exception does: the meeting stream throws on its first
// event (a heartbeat), the voice stream on its final one.
const THROWING_UNHANDLED = `
const addon = require(process.argv[1]);
addon.initialize({ logLevel: 'error' });
addon[process.argv[2]]({ transcript: '' }, () => { throw new Error('boom'); });
`;

test('a callback that throws with no handler lets the process exit', () => {
  for (const op of ['generate_voice_notes', 'generate_meeting_notes']) {
    const r = spawnSync(process.execPath, ['-e', THROWING_UNHANDLED, addonPath, op], { encoding: 'utf8', timeout: 60000 });
    assert.equal(r.signal, null, `${op}: the process did not exit by itself`);
    assert.equal(r.status, 1, op);
    assert.match(r.stderr, /Error: boom/);
  }
});
