// Enumerations read from JS (tagged texts, PreloadModel numbers,
// BenchmarkModel and LocalLlmProfile texts) and option objects.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addon, assertReturnedError, echo, throwsExactly } from './addon.mjs';

const STOP_LIST = 'one of `manual_stop`, `manual_discard`, `meeting_ended_timeout`, `system_suspend`, `recorder_error`';
const stop = (reason) => ({ session_id: 's1', reason });

test('every variant text of the tagged enumerations is read', () => {
  const variants = {
    StopReason: ['manual_stop', 'manual_discard', 'meeting_ended_timeout', 'system_suspend', 'recorder_error'],
    StopWaitFor: ['checkpoint', 'transcription'],
    ReplayWorkflowIntent: ['manual_rerun', 'missing_snapshot_recovery'],
    ResetWorkflowIntent: ['manual_delete_before_regenerate'],
    LlmMode: ['cleanup', 'open_url'],
    DictationMode: ['dictation', 'quick_edit'],
    LocalAsrModel: ['parakeet_tdt', 'qwen3_asr', 'cohere'],
    InferenceBackend: ['server', 'local'],
    MeetingAnalysisMode: ['accessibility', 'ocr'],
    DictationContextType: ['text', 'action_item'],
  };
  for (const [type, texts] of Object.entries(variants)) {
    for (const text of texts) {
      assert.equal(echo(type, text), text);
      assert.equal(echo(type, { [text]: null }), text);
    }
  }
});

test('tagged enumeration failures', () => {
  const cases = [
    [{ manual_stop: true }, 'invalid type: boolean `true`, expected unit'],
    [{ manual_stop: 'x' }, 'invalid type: string "x", expected unit'],
    [{ manual_stop: {} }, 'invalid type: map, expected unit'],
    [{ manual_stop: () => 1 }, 'typeof Function value could not be deserialized'],
    [{ Manual: true }, `unknown variant \`Manual\`, expected ${STOP_LIST}`], // the name is looked up first
    ['Manual_Stop', `unknown variant \`Manual_Stop\`, expected ${STOP_LIST}`],
    ['', `unknown variant \`\`, expected ${STOP_LIST}`],
    [0, 'Number type could not deserialize to Enum type'],
    [null, 'Null type could not deserialize to Enum type'],
    [undefined, 'Undefined type could not deserialize to Enum type'],
    [true, 'Boolean type could not deserialize to Enum type'],
    [1n, 'BigInt type could not deserialize to Enum type'],
    [Symbol('manual_stop'), 'Symbol type could not deserialize to Enum type'],
    [() => 1, 'Function type could not deserialize to Enum type'],
    [{}, 'object key length: 0, can not deserialize to Enum'],
    [{ manual_stop: null, manual_discard: null }, 'object key length: 2, can not deserialize to Enum'],
    [['manual_stop'], `unknown variant \`0\`, expected ${STOP_LIST}`],
  ];
  for (const [reason, message] of cases) {
    throwsExactly(() => addon.stop_session(stop(reason)), 'InvalidArg', message);
    throwsExactly(() => addon.stop_session(['s1', reason]), 'InvalidArg', message);
  }
  assert.equal(echo('Stop', stop({ manual_stop: undefined })).reason, 'manual_stop');
  // Optional enumeration fields: null, undefined and absence all give no value.
  for (const v of [null, undefined]) assert.equal(echo('Stop', { ...stop('manual_stop'), wait_for: v }).wait_for, null);
  assert.equal(echo('Stop', stop('manual_stop')).wait_for, null);
});

test('PreloadOptions: models by number, languages as texts', () => {
  assert.deepEqual(echo('PreloadOptions', {}), { models: [], languages: [] });
  assert.deepEqual(echo('PreloadOptions', { models: undefined, languages: undefined }), { models: [], languages: [] });
  assert.deepEqual(echo('PreloadOptions', { models: [0, 2.9, 10, 3, 3], languages: ['en', 'ja'] }),
    { models: [0, 2, 10, 3, 3], languages: ['en', 'ja'] });
  const cases = [
    [{ models: [1] }, 'InvalidArg', 'value `1` does not match any variant of enum `PreloadModel` on PreloadOptions.models'],
    [{ models: [11] }, 'InvalidArg', 'value `11` does not match any variant of enum `PreloadModel` on PreloadOptions.models'],
    [{ models: ['0'] }, 'NumberExpected',
      'Failed to convert napi value into enum `PreloadModel`. Expected a number, got String on PreloadOptions.models'],
    [{ models: [undefined] }, 'NumberExpected',
      'Failed to convert napi value into enum `PreloadModel`. Expected a number, got Undefined on PreloadOptions.models'],
    [{ models: 'asr' }, 'InvalidArg', 'Given napi value is not an array on PreloadOptions.models'],
    [{ models: null }, 'InvalidArg', 'Given napi value is not an array on PreloadOptions.models'],
    [{ languages: ['en', 5] }, 'StringExpected', 'Expected a string, got Number on PreloadOptions.languages'],
  ];
  for (const [arg, code, message] of cases) throwsExactly(() => addon.warm_up_models(arg), code, message);
  assert.throws(() => addon.warm_up_models(), TypeError); // the engine's own error for a missing object
});

test('BenchmarkModel and the benchmark iteration count', async () => {
  assert.equal(echo('BenchmarkModel', 'aec'), 'aec');
  throwsExactly(() => addon.run_model_benchmark('VAD', 10), 'InvalidArg',
    'value `VAD` does not match any variant of enum `BenchmarkModel`');
  throwsExactly(() => addon.run_model_benchmark(1, 10), 'StringExpected',
    'Failed to convert napi value into enum `BenchmarkModel`. Expected a string, got Number');
  throwsExactly(() => addon.run_model_benchmark('vad', '10'), 'NumberExpected', 'Expected a number, got String');
  const r = await addon.run_model_benchmark('vad', 2.7);
  assert.equal(r.framesProcessed, 2);
});

test('LocalLlmProfile: an unknown text is returned as an Error, a non-text is thrown', () => {
  assertReturnedError(addon.set_dictation_local_llm_profile('fast'), 'Unknown local LLM profile: fast');
  assertReturnedError(addon.set_dictation_local_llm_profile('Quality'), 'Unknown local LLM profile: Quality');
  throwsExactly(() => addon.set_dictation_local_llm_profile(1), 'StringExpected', 'Expected a string, got Number');
  throwsExactly(() => addon.set_dictation_local_llm_profile(), 'StringExpected', 'Expected a string, got Undefined');
});

test('InitializeOptions are read property by property', () => {
  assert.deepEqual(echo('InitializeOptions', {}),
    { logLevel: null, enableOstrelNetworkMonitor: null, enableMeetingAnalysis: null });
  assert.deepEqual(echo('InitializeOptions', { logLevel: 'debug', enableMeetingAnalysis: false, other: 1 }),
    { logLevel: 'debug', enableOstrelNetworkMonitor: null, enableMeetingAnalysis: false });
  // A primitive reads as an object without these properties.
  assert.deepEqual(echo('InitializeOptions', 5), { logLevel: null, enableOstrelNetworkMonitor: null, enableMeetingAnalysis: null });
  assert.throws(() => echo('InitializeOptions', undefined), TypeError);
});
