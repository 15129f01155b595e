// The general rules of reading JS values into records: value kinds, integer
// and real fields, texts, lists, maps, keyed and positional forms. Errors are
// taken from the real exports; converted values from the echo test hook.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addon, assertConverted, echo, echoRaw, throwsExactly } from './addon.mjs';

const START = { session_id: 's1', auth_context: { app_user_id: 'u1' }, num_bands: 24, otel_carrier: {} };
const withPlugin = (plugin) => ({ ...START, plugin_audio_input: plugin });
const withDictation = (config) => ({ ...START, dictation_config: config });

test('a value of the wrong kind for a record names the record', () => {
  const cases = [
    [undefined, 'invalid type: unit value, expected struct Start'],
    [null, 'invalid type: unit value, expected struct Start'],
    ['abc', 'invalid type: string "abc", expected struct Start'],
    [5, 'invalid type: integer `5`, expected struct Start'],
    [-1.5, 'invalid type: floating point `-1.5`, expected struct Start'],
    [true, 'invalid type: boolean `true`, expected struct Start'],
    [12n, 'invalid type: integer `12`, expected struct Start'],
    [Buffer.from('x'), 'invalid type: byte array, expected struct Start'],
    [() => 1, 'typeof Function value could not be deserialized'],
    [Symbol('s'), 'typeof Symbol value could not be deserialized'],
    [new Float32Array(2), 'typed array `Float32Array` could not be deserialized, only Uint8Array is supported'],
  ];
  for (const [value, message] of cases) throwsExactly(() => addon.start_session(value), 'InvalidArg', message);
  throwsExactly(() => addon.start_session(), 'InvalidArg', 'invalid type: unit value, expected struct Start');
});

test('texts in messages are quoted with escapes', () => {
  const cases = [
    ['a"b\\c', 'invalid type: string "a\\"b\\\\c", expected struct Pause'],
    ['\t\r\n', 'invalid type: string "\\t\\r\\n", expected struct Pause'],
    ['\u0000\u0007\u200b', 'invalid type: string "\\u{0}\\u{7}\\u{200b}", expected struct Pause'],
    ['grüße 日本', 'invalid type: string "grüße 日本", expected struct Pause'],
  ];
  for (const [value, message] of cases) throwsExactly(() => addon.pause_session(value), 'InvalidArg', message);
});

test('a huge text in a message is cut to its first 200 characters and its length', () => {
  const big = 'é'.repeat(16 << 20);
  const shown = `${'é'.repeat(200)}"\u2026 (${16 << 20} characters)`;
  throwsExactly(() => addon.pause_session(big), 'InvalidArg', `invalid type: string "${shown}, expected struct Pause`);
  throwsExactly(() => addon.start_session({ ...START, num_bands: big }), 'InvalidArg',
    `invalid type: string "${shown}, expected usize`);
  throwsExactly(() => addon.stop_session({ session_id: 's', reason: big }), 'InvalidArg',
    `unknown variant \`${'é'.repeat(200)}\`\u2026 (${16 << 20} characters), expected one of \`manual_stop\`, \`manual_discard\`, \`meeting_ended_timeout\`, \`system_suspend\`, \`recorder_error\``);
  // Up to 200 characters the text is shown whole.
  throwsExactly(() => addon.pause_session('a'.repeat(200)), 'InvalidArg',
    `invalid type: string "${'a'.repeat(200)}", expected struct Pause`);
});

test('keyed and positional forms of a one-field record', () => {
  assertConverted(() => addon.pause_session({ session_id: 's1' }));
  assertConverted(() => addon.pause_session(['s1']));
  assertConverted(() => addon.pause_session(['s1', 42])); // extra elements are ignored
  assertConverted(() => addon.pause_session({ session_id: 's1', extra: () => 1, other: Symbol('x'), nested: { a: 1 } }));
  assert.deepEqual(echo('Pause', ['s1', 42]), { session_id: 's1' });
  throwsExactly(() => addon.pause_session({}), 'InvalidArg', 'missing field `session_id`');
  throwsExactly(() => addon.pause_session([]), 'InvalidArg', 'invalid length 0, expected struct Pause with 1 element');
  throwsExactly(() => addon.pause_session({ session_id: 1 }), 'InvalidArg', 'invalid type: integer `1`, expected a string');
  throwsExactly(() => addon.pause_session({ session_id: null }), 'InvalidArg', 'invalid type: unit value, expected a string');
  throwsExactly(() => addon.pause_session({ Session_id: 's1' }), 'InvalidArg', 'missing field `session_id`');
});

test('inherited enumerable properties are read, symbols are not', () => {
  assert.deepEqual(echo('Pause', Object.create({ session_id: 'proto' })), { session_id: 'proto' });
  throwsExactly(() => addon.pause_session({ [Symbol('session_id')]: 's1' }), 'InvalidArg', 'missing field `session_id`');
});

test('properties are read in engine order and the first failure wins; missing fields come last', () => {
  throwsExactly(() => addon.start_session({ num_bands: 'x', session_id: 1 }), 'InvalidArg',
    'invalid type: string "x", expected usize');
  throwsExactly(() => addon.start_session({ session_id: 1, num_bands: 'x' }), 'InvalidArg',
    'invalid type: integer `1`, expected a string');
  throwsExactly(() => addon.start_session({ otel_carrier: {} }), 'InvalidArg', 'missing field `session_id`');
  throwsExactly(() => addon.start_session({ session_id: 's', auth_context: ['u'] }), 'InvalidArg',
    'missing field `num_bands`');
});

test('a throwing getter makes the call throw that same exception', () => {
  const boom = new RangeError('getter failed');
  const value = { session_id: 's1' };
  Object.defineProperty(value, 'auth_context', { enumerable: true, get() { throw boom; } });
  assert.throws(() => addon.start_session({ ...START, get num_bands() { throw boom; } }), (e) => e === boom);
  assert.throws(() => addon.start_session(value), (e) => e === boom);
  // An unknown property is still fetched, so its getter runs too.
  assert.throws(() => addon.pause_session({ session_id: 's1', get other() { throw boom; } }), (e) => e === boom);
});

test('unsigned integer fields: ranges, fractions, BigInt widths', () => {
  const sampleRate = (v) => withPlugin({ port: 1, token: 't', sample_rate: v });
  const refused = [
    [1.5, 'invalid type: floating point `1.5`, expected u32'],
    [-1, 'invalid value: integer `-1`, expected u32'],
    [4294967296, 'invalid value: integer `4294967296`, expected u32'],
    [NaN, 'invalid type: floating point `NaN`, expected u32'],
    [Infinity, 'invalid type: floating point `inf`, expected u32'],
    [-Infinity, 'invalid type: floating point `-inf`, expected u32'],
    [1e20, 'invalid value: integer `9223372036854775807`, expected u32'],
    [-1e20, 'invalid value: integer `-9223372036854775808`, expected u32'],
    [0.1 + 0.2, 'invalid type: floating point `0.30000000000000004`, expected u32'],
    [1e-7, 'invalid type: floating point `0.0000001`, expected u32'],
    ['5', 'invalid type: string "5", expected u32'],
    [true, 'invalid type: boolean `true`, expected u32'],
    [[], 'invalid type: sequence, expected u32'],
    [{}, 'invalid type: map, expected u32'],
    [4294967296n, 'invalid value: integer `4294967296`, expected u32'],
    [-1n, 'invalid value: integer `-1`, expected u32'],
    [2n ** 64n, 'invalid type: integer `18446744073709551616` as u128, expected u32'],
    [-(2n ** 64n), 'invalid type: integer `-18446744073709551616` as i128, expected u32'],
    // A negative BigInt whose low 64 bits would read as a positive number is refused.
    [-(2n ** 64n) + 1n, 'invalid type: integer `-18446744073709551615` as i128, expected u32'],
    [-(2n ** 63n) - 1n, 'invalid type: integer `-9223372036854775809` as i128, expected u32'],
  ];
  for (const [v, message] of refused) throwsExactly(() => addon.start_session(sampleRate(v)), 'InvalidArg', message);

  const accepted = [[1e-17, 0], [-0, 0], [7n, 7], [4294967295, 4294967295], [4294967295n, 4294967295], [48000, 48000]];
  for (const [v, want] of accepted) {
    assertConverted(() => addon.start_session(sampleRate(v)));
    assert.equal(echo('PluginAudioInput', { port: 1, token: 't', sample_rate: v }).sample_rate, want);
  }

  const port = (v) => withPlugin({ port: v, token: 't', sample_rate: 16000 });
  throwsExactly(() => addon.start_session(port(70000)), 'InvalidArg', 'invalid value: integer `70000`, expected u16');
  throwsExactly(() => addon.start_session(port(65536)), 'InvalidArg', 'invalid value: integer `65536`, expected u16');
  throwsExactly(() => addon.start_session(port(-1)), 'InvalidArg', 'invalid value: integer `-1`, expected u16');
  assert.equal(echo('PluginAudioInput', [65535, 't', 1]).port, 65535);
});

test('size fields take any non-negative integer up to 64 bits', () => {
  const bands = (v) => ({ ...START, num_bands: v });
  assert.equal(echo('Start', bands(24)).num_bands, 24);
  assert.equal(echo('Start', bands(24n)).num_bands, 24);
  assert.equal(echo('Start', bands(0)).num_bands, 0);
  assert.match(echoRaw('Start', bands(2n ** 64n - 1n)), /"num_bands":18446744073709551615,/);
  assert.match(echoRaw('Start', bands(1e20)), /"num_bands":9223372036854775807,/); // integers saturate
  const refused = [
    [24.5, 'invalid type: floating point `24.5`, expected usize'],
    [-1, 'invalid value: integer `-1`, expected usize'],
    [-(2n ** 63n), 'invalid value: integer `-9223372036854775808`, expected usize'],
    ['24', 'invalid type: string "24", expected usize'],
    [null, 'invalid type: unit value, expected usize'],
    [2n ** 64n, 'invalid type: integer `18446744073709551616` as u128, expected usize'],
  ];
  for (const [v, message] of refused) throwsExactly(() => addon.start_session(bands(v)), 'InvalidArg', message);
});

test('signed 64-bit fields saturate numbers and bound BigInts', () => {
  const version = (v) => withDictation({ context: { type: 'text', version: v } });
  const read = (v) => echo('DictationContext', { type: 'text', version: v }).version;
  assert.equal(read(3), 3);
  assert.equal(read(-1), -1);
  assert.equal(read(-(2n ** 63n)), -9223372036854775808);
  assert.match(echoRaw('DictationContext', { type: 'text', version: 1e300 }), /"version":9223372036854775807\}/);
  assert.match(echoRaw('DictationContext', { type: 'text', version: -(2n ** 63n) }), /"version":-9223372036854775808\}/);
  const refused = [
    [2.5, 'invalid type: floating point `2.5`, expected i64'],
    ['3', 'invalid type: string "3", expected i64'],
    [2n ** 63n, 'invalid value: integer `9223372036854775808`, expected i64'],
    [2n ** 64n - 1n, 'invalid value: integer `18446744073709551615`, expected i64'],
    [-(2n ** 63n) - 1n, 'invalid type: integer `-9223372036854775809` as i128, expected i64'],
  ];
  for (const [v, message] of refused) throwsExactly(() => addon.start_session(version(v)), 'InvalidArg', message);
});

test('real fields keep the JS number itself', () => {
  const alpha = (v) => echo('DictationConfig', { hot_words_boosting_alpha: v }).hot_words_boosting_alpha;
  assert.equal(alpha(3), 3);
  assert.equal(alpha(1.5), 1.5);
  assert.equal(alpha(-3), -3);
  assert.equal(alpha(0.1), Math.fround(0.1));
  assert.equal(alpha(1e20), Math.fround(1e20)); // not the saturated integer 9.22e18
  assert.equal(alpha(Infinity), 'inf');
  assert.equal(alpha(NaN), 'NaN');
  assert.equal(alpha(7n), 7);
  throwsExactly(() => addon.start_session(withDictation({ hot_words_boosting_alpha: '1.5' })), 'InvalidArg',
    'invalid type: string "1.5", expected f32');
  throwsExactly(() => addon.start_session(withDictation({ hot_words_context_score: 2n ** 64n })), 'InvalidArg',
    'invalid type: integer `18446744073709551616` as u128, expected f32');

  const cue = (ts) => ({ session_id: 's1', speaker_cues: [{ uuid: 'p', timestamps: ts }] });
  assert.deepEqual(echo('MeetingConfigUpdate', cue([1, 2.5, 1e20, -0.125])).speaker_cues[0].timestamps, [1, 2.5, 1e20, -0.125]);
  throwsExactly(() => addon.update_meeting_config(cue([1, 'a'])), 'InvalidArg', 'invalid type: string "a", expected f64');
});

test('text fields take strings and UTF-8 byte arrays', () => {
  assert.equal(echo('Pause', { session_id: Buffer.from('héllo') }).session_id, 'héllo');
  assert.equal(echo('Pause', [new Uint8Array([0x61, 0x62])]).session_id, 'ab');
  assert.equal(echo('Pause', { session_id: '' }).session_id, '');
  throwsExactly(() => addon.pause_session({ session_id: Buffer.from([0xff, 0xfe]) }), 'InvalidArg',
    'invalid value: byte array, expected a string');
  throwsExactly(() => addon.pause_session({ session_id: Symbol('x') }), 'InvalidArg',
    'typeof Symbol value could not be deserialized');
  throwsExactly(() => addon.pause_session({ session_id: new Int16Array(1) }), 'InvalidArg',
    'typed array `Int16Array` could not be deserialized, only Uint8Array is supported');
});

test('optional, defaulted and required fields treat null and undefined differently', () => {
  const config = echo('DictationConfig', { streaming: null, grpc_url: undefined });
  assert.equal(config.streaming, null);
  assert.equal(config.grpc_url, null);
  assert.equal(config.enable_resumption, false);
  for (const v of [null, undefined]) {
    throwsExactly(() => addon.start_session(withDictation({ enable_resumption: v })), 'InvalidArg',
      'invalid type: unit value, expected a boolean');
  }
  assert.equal(echo('DictationConfig', { enable_resumption: true }).enable_resumption, true);
});

test('lists and text maps accept only their own kind of object', () => {
  const cases = [
    [withDictation({ languages: {} }), 'invalid type: map, expected a sequence'],
    [withDictation({ languages: 'en' }), 'invalid type: string "en", expected a sequence'],
    [withDictation({ languages: Buffer.from('en') }), 'invalid type: byte array, expected a sequence'],
    [withDictation({ languages: ['en', 1] }), 'invalid type: integer `1`, expected a string'],
    [withDictation({ languages: [, 'en'] }), 'invalid type: unit value, expected a string'], // a hole reads as undefined
    [{ ...START, otel_carrier: [] }, 'invalid type: sequence, expected a map'],
    [{ ...START, otel_carrier: null }, 'invalid type: unit value, expected a map'],
    [{ ...START, otel_carrier: Buffer.from('x') }, 'invalid type: byte array, expected a map'],
    [{ ...START, otel_carrier: { traceparent: 5 } }, 'invalid type: integer `5`, expected a string'],
  ];
  for (const [arg, message] of cases) throwsExactly(() => addon.start_session(arg), 'InvalidArg', message);
  assert.deepEqual(echo('DictationConfig', { languages: [] }).languages, []);
  const carrier = { traceparent: '00-abc-def-01', tracestate: '', 7: 'seven' };
  assert.deepEqual(echo('Start', { ...START, otel_carrier: carrier }).otel_carrier, carrier);
});

test('other messages that repeat a JS text cut a huge one the same way', async () => {
  const big = 'z'.repeat(1 << 20);
  const rest = `\u2026 (${1 << 20} characters)`;
  const cut = 'z'.repeat(200);
  assert.equal(addon.set_dictation_local_llm_profile(big).message, `Unknown local LLM profile: ${cut}${rest}`);
  throwsExactly(() => addon.run_model_benchmark(big, 1), 'InvalidArg',
    `value \`${cut}\`${rest} does not match any variant of enum \`BenchmarkModel\``);
  addon.initialize({ logLevel: 'error', enableOstrelNetworkMonitor: false });
  try {
    const e = await addon.replay({ session_id: 'r', auth_context: { app_user_id: 'u1' }, workflow_intent: 'manual_rerun',
      checkpoint: `/${big}`, num_bands: 8, otel_carrier: {} }).then(() => null, (x) => x);
    assert.ok(e instanceof Error);
    assert.equal(JSON.parse(e.message).message, `Checkpoint folder does not exist: "/${'z'.repeat(199)}"\u2026 (${(1 << 20) + 1} characters)`);
  } finally {
    addon.shutdown();
  }
});
