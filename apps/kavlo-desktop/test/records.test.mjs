// Each request record through the export that takes it: field names,
// positions, requirement classes, array lengths and nesting.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addon, assertConverted, echo, throwsExactly } from './addon.mjs';

const AUTH = { app_user_id: 'u1' };
const START = { session_id: 's1', auth_context: AUTH, num_bands: 24, otel_carrier: {} };
const REPLAY = {
  session_id: 'r1', auth_context: AUTH, workflow_intent: 'manual_rerun', checkpoint: '/tmp/cp', num_bands: 8,
  otel_carrier: {},
};
const startArray = (n) => ['s1', ['u1'], null, null, null, null, null, 'ocr', 24, {}, 'mic', [1, 't', 16000]].slice(0, n);
const replayArray = (n) => ['r1', ['u1'], 'manual_rerun', '/cp', 8, null, null, null, null, {}].slice(0, n);

test('Start: the four required keys alone make a recording session start', () => {
  assertConverted(() => addon.start_session(START));
  assert.deepEqual(echo('Start', START), {
    session_id: 's1', auth_context: AUTH, dictation_config: null, meeting_config: null, audio_output: null,
    checkpoint: null, enable_meeting_analysis: null, meeting_analysis_mode: null, num_bands: 24, otel_carrier: {},
    audio_input_device_name: null, plugin_audio_input: null,
  });
  const full = echo('Start', startArray(12));
  assert.equal(full.meeting_analysis_mode, 'ocr');
  assert.equal(full.audio_input_device_name, 'mic');
  assert.deepEqual(full.plugin_audio_input, { port: 1, token: 't', sample_rate: 16000 });
  assert.equal(echo('Start', { ...START, enable_meeting_analysis: null }).enable_meeting_analysis, null);
  assert.equal(echo('Start', { ...START, checkpoint: '' }).checkpoint, '');
});

test('Start and Replay: missing fields, lengths and types', () => {
  const { otel_carrier, ...noCarrier } = START;
  const { checkpoint, ...noCheckpoint } = REPLAY;
  const cases = [
    [addon.start_session, noCarrier, 'missing field `otel_carrier`'],
    [addon.start_session, { ...START, sessionId: 'x', session_id: undefined }, 'invalid type: unit value, expected a string'],
    [addon.start_session, { sessionId: 's1', auth_context: AUTH, num_bands: 1, otel_carrier: {} }, 'missing field `session_id`'],
    [addon.start_session, { ...START, auth_context: null }, 'invalid type: unit value, expected struct RecorderAuthContext'],
    [addon.start_session, { ...START, auth_context: [] }, 'invalid length 0, expected struct RecorderAuthContext with 1 element'],
    [addon.start_session, { ...START, meeting_analysis_mode: 'OCR' }, 'unknown variant `OCR`, expected `accessibility` or `ocr`'],
    [addon.start_session, { ...START, dictation_config: 'x' }, 'invalid type: string "x", expected struct DictationConfig'],
    [addon.start_session, { ...START, meeting_config: 5 }, 'invalid type: integer `5`, expected struct MeetingConfig'],
    [addon.start_session, { ...START, enable_meeting_analysis: 1 }, 'invalid type: integer `1`, expected a boolean'],
    [addon.start_session, startArray(9), 'invalid length 9, expected struct Start with 12 elements'],
    [addon.start_session, startArray(7), 'invalid length 8, expected struct Start with 12 elements'],
    [addon.start_session, [], 'invalid length 0, expected struct Start with 12 elements'],
    [addon.start_session, { ...START, plugin_audio_input: { port: 1, token: 't' } }, 'missing field `sample_rate`'],
    [addon.start_session, { ...START, plugin_audio_input: [1, 't'] }, 'invalid length 2, expected struct PluginAudioInput with 3 elements'],
    [addon.start_session, { ...START, plugin_audio_input: 'p' }, 'invalid type: string "p", expected struct PluginAudioInput'],
    [addon.replay, noCheckpoint, 'missing field `checkpoint`'],
    [addon.replay, { session_id: 'r1', auth_context: AUTH }, 'missing field `workflow_intent`'],
    [addon.replay, replayArray(8), 'invalid length 8, expected struct Replay with 10 elements'],
    [addon.replay, { ...REPLAY, rate_limit_hz: -5 }, 'invalid value: integer `-5`, expected u32'],
    [addon.replay, { ...REPLAY, workflow_intent: 'rerun' }, 'unknown variant `rerun`, expected `manual_rerun` or `missing_snapshot_recovery`'],
    [addon.replay, 'r1', 'invalid type: string "r1", expected struct Replay'],
  ];
  for (const [fn, arg, message] of cases) throwsExactly(() => fn(arg), 'InvalidArg', message);
  // The keys that miss a Replay's checkpoint still make a valid Start.
  assertConverted(() => addon.start_session(noCheckpoint));
});

test('Start positional form: positions 7, 10 and 11 may be left off', () => {
  for (const n of [10, 11, 12, 14]) assertConverted(() => addon.start_session(startArray(n)));
  const ten = echo('Start', startArray(10));
  assert.equal(ten.audio_input_device_name, null);
  assert.equal(ten.plugin_audio_input, null);
  assert.equal(echo('Start', [...startArray(7), undefined, 3, {}]).meeting_analysis_mode, null);
});

test('Replay: every position must exist; optional ones may hold null', () => {
  assertConverted(() => addon.replay(REPLAY));
  assertConverted(() => addon.replay(replayArray(10)));
  const r = echo('Replay', { ...REPLAY, rate_limit_hz: 0, dictation_config: {} });
  assert.equal(r.rate_limit_hz, 0);
  assert.equal(r.workflow_intent, 'manual_rerun');
  assert.equal(r.dictation_config.enable_resumption, false);
  assert.equal(echo('Replay', { ...REPLAY, rate_limit_hz: null }).rate_limit_hz, null);
  assert.equal(echo('Replay', replayArray(10)).checkpoint, '/cp');
});

test('Plugin audio values are read without judging them', () => {
  // The session server refuses these later; reading takes them as they are.
  const p = echo('PluginAudioInput', { port: 0, token: 'A'.repeat(64), sample_rate: 32000 });
  assert.deepEqual(p, { port: 0, token: 'A'.repeat(64), sample_rate: 32000 });
  assertConverted(() => addon.start_session({ ...START, meeting_config: {}, plugin_audio_input: [0, '', 1] }));
});

test('session control records', () => {
  const ok = [
    [addon.resume_session, ['s1']],
    [addon.stop_session, { session_id: 's1', reason: 'manual_stop' }],
    [addon.stop_session, { session_id: 's1', reason: 'manual_discard', wait_for: null }],
    [addon.stop_session, ['s1', 'system_suspend']],
    [addon.stop_session, ['s1', 'recorder_error', 'transcription']],
    [addon.set_audio_input_device, { session_id: 's1' }],
    [addon.set_audio_input_device, ['s1']],
  ];
  for (const [fn, arg] of ok) assertConverted(() => fn(arg));
  assert.deepEqual(echo('Stop', ['s1', 'manual_stop']), { session_id: 's1', reason: 'manual_stop', wait_for: null });
  assert.deepEqual(echo('Stop', { reason: { meeting_ended_timeout: null }, session_id: 's', wait_for: 'checkpoint' }),
    { session_id: 's', reason: 'meeting_ended_timeout', wait_for: 'checkpoint' });
  assert.equal(echo('SetAudioInputDevice', { session_id: 's1', audio_input_device_name: null }).audio_input_device_name, null);
  assert.equal(echo('SetAudioInputDevice', ['s1', '']).audio_input_device_name, '');

  const refused = [
    [addon.resume_session, [], 'invalid length 0, expected struct Resume with 1 element'],
    [addon.resume_session, 's1', 'invalid type: string "s1", expected struct Resume'],
    [addon.stop_session, { session_id: 's1' }, 'missing field `reason`'],
    [addon.stop_session, ['s1'], 'invalid length 1, expected struct Stop with 3 elements'],
    [addon.stop_session, { session_id: 's1', reason: 'MANUAL_STOP' },
      'unknown variant `MANUAL_STOP`, expected one of `manual_stop`, `manual_discard`, `meeting_ended_timeout`, `system_suspend`, `recorder_error`'],
    [addon.stop_session, { session_id: 's1', reason: 'manual_delete_before_regenerate' },
      'unknown variant `manual_delete_before_regenerate`, expected one of `manual_stop`, `manual_discard`, `meeting_ended_timeout`, `system_suspend`, `recorder_error`'],
    [addon.stop_session, { session_id: 's1', reason: 'manual_stop', wait_for: 'none' },
      'unknown variant `none`, expected `checkpoint` or `transcription`'],
    [addon.set_audio_input_device, [], 'invalid length 0, expected struct SetAudioInputDevice with 2 elements'],
    [addon.set_audio_input_device, { session_id: 's1', audio_input_device_name: 3 }, 'invalid type: integer `3`, expected a string'],
  ];
  for (const [fn, arg, message] of refused) throwsExactly(() => fn(arg), 'InvalidArg', message);
});

test('Check: four plain booleans, no defaults', () => {
  const check = {
    session_id: 'c1', request_microphone_permission: true, request_screenshot_permission: false,
    request_system_audio_permission: true, request_accessibility_permission: false,
  };
  assertConverted(() => addon.check_permissions(check));
  assertConverted(() => addon.check_permissions(['c1', true, true, false, false]));
  assert.deepEqual(echo('Check', check), check);
  const { request_screenshot_permission, ...noScreenshot } = check;
  const { request_microphone_permission, request_accessibility_permission, ...twoMissing } = check;
  const refused = [
    [noScreenshot, 'missing field `request_screenshot_permission`'],
    [twoMissing, 'missing field `request_microphone_permission`'],
    [{ ...check, request_system_audio_permission: 1 }, 'invalid type: integer `1`, expected a boolean'],
    [{ ...check, request_system_audio_permission: 'true' }, 'invalid type: string "true", expected a boolean'],
    [{ ...check, request_accessibility_permission: null }, 'invalid type: unit value, expected a boolean'],
    [['c1', true, true, false], 'invalid length 4, expected struct Check with 5 elements'],
  ];
  for (const [arg, message] of refused) throwsExactly(() => addon.check_permissions(arg), 'InvalidArg', message);
});

test('DictationConfig: absent values, the one default and the positional minimum', () => {
  const empty = echo('DictationConfig', {});
  assert.equal(Object.keys(empty).length, 20);
  for (const [k, v] of Object.entries(empty)) assert.equal(v, k === 'enable_resumption' ? false : null, k);

  const config = echo('DictationConfig', {
    languages: ['en', 'de'], hot_words: [], mode: 'quick_edit', local_model: 'cohere', inference_backend: 'server',
    llm_prompt: 'p', unknown: () => 1, llm_mode: 'cleanup',
  });
  assert.deepEqual(config.languages, ['en', 'de']);
  assert.deepEqual(config.hot_words, []);
  assert.equal(config.mode, 'quick_edit');
  assert.equal(config.local_model, 'cohere');
  assert.equal(config.llm_prompt, 'p');

  const array = (n) => Array.from({ length: n }, (_, i) => (i === 13 ? true : null));
  assert.equal(echo('DictationConfig', array(16)).enable_resumption, true);
  assert.equal(echo('DictationConfig', [...array(20), 'x', 'y', 'z', 1, 2]).llm_prompt_revision, null);
  const withConfig = (c) => ({ ...START, dictation_config: c });
  const refused = [
    [array(15), 'invalid length 15, expected struct DictationConfig with 20 elements'],
    [array(9), 'invalid length 11, expected struct DictationConfig with 20 elements'],
    [[], 'invalid length 0, expected struct DictationConfig with 20 elements'],
    [{ mode: 'Dictation' }, 'unknown variant `Dictation`, expected `dictation` or `quick_edit`'],
    [{ mode: 1 }, 'Number type could not deserialize to Enum type'],
    [{ local_model: 'whisper' }, 'unknown variant `whisper`, expected one of `parakeet_tdt`, `qwen3_asr`, `cohere`'],
    [{ focused_hotword_pool: 'a,b' }, 'invalid type: string "a,b", expected a sequence'],
    [{ context: 'text' }, 'invalid type: string "text", expected struct DictationContext'],
    [{ user_context: 5 }, 'invalid type: integer `5`, expected struct UserContext'],
    [{ context: { text: { current_value: '' } } }, 'missing field `type`'],
  ];
  for (const [c, message] of refused) throwsExactly(() => addon.start_session(withConfig(c)), 'InvalidArg', message);
});

test('DictationConfigUpdate', () => {
  assertConverted(() => addon.update_dictation_config({ session_id: 's1' }));
  assert.deepEqual(echo('DictationConfigUpdate', ['s1']), echo('DictationConfigUpdate', { session_id: 's1' }));
  assert.deepEqual(echo('DictationConfigUpdate', { session_id: 's1', llm_prompt: 'ignored', llm_mode: 'open_url' }), {
    session_id: 's1', llm_mode: 'open_url', llm_system_prompt: null, llm_user_prompt: null, llm_prompt_revision: null,
  });
  const refused = [
    [{ llm_mode: 'cleanup' }, 'missing field `session_id`'],
    [{ session_id: null }, 'invalid type: unit value, expected a string'],
    [[], 'invalid length 0, expected struct DictationConfigUpdate with 5 elements'],
    [7, 'invalid type: integer `7`, expected struct DictationConfigUpdate'],
  ];
  for (const [arg, message] of refused) throwsExactly(() => addon.update_dictation_config(arg), 'InvalidArg', message);
});

test('dictation context records', () => {
  assert.deepEqual(echo('DictationContext', { type: 'action_item' }), {
    type: 'action_item', text: null, action_item: null, is_editing_wiki: null, wiki_person_name: null, version: null,
  });
  const mixed = echo('DictationContext', { type: 'text', action_item: { current_value: { title: 't' } } });
  assert.equal(mixed.text, null);
  assert.equal(mixed.action_item.current_value.title, 't');
  assert.deepEqual(echo('DictationTextContext', { current_value: '' }), { current_value: '', selection: null });
  assert.deepEqual(echo('DictationTextContext', ['abc', ['b', 'a', 'c']]).selection,
    { selected_text: 'b', before_cursor: 'a', after_cursor: 'c' });
  for (const v of [{}, []]) {
    assert.deepEqual(echo('DictationTextSelection', v), { selected_text: null, before_cursor: null, after_cursor: null });
    assert.deepEqual(echo('UserContext', v), { user_name: null, local_date: null, local_time: null, timezone: null });
  }
  assert.equal(echo('UserContext', { timezone: '+02:00' }).timezone, '+02:00');
  assert.deepEqual(echo('DictationActionItem', { title: 't', related_people: [] }).related_people, []);
  assert.equal(echo('DictationActionItem', { title: 't', related_people: null }).related_people, null);
  assert.deepEqual(echo('DictationActionItem', ['t']).title, 't');

  const ctx = (c) => ({ ...START, dictation_config: { context: c } });
  const refused = [
    [{ text: { current_value: 'x' } }, 'missing field `type`'],
    [{ type: 'note' }, 'unknown variant `note`, expected `text` or `action_item`'],
    [{ type: 'text', is_editing_wiki: 'yes' }, 'invalid type: string "yes", expected a boolean'],
    [{ type: 'text', text: { current_value: null } }, 'invalid type: unit value, expected a string'],
    [{ type: 'text', text: { currentValue: 'x' } }, 'missing field `current_value`'],
    [{ type: 'text', text: { current_value: 'x', selection: 'y' } }, 'invalid type: string "y", expected struct DictationTextSelection'],
    [{ type: 'action_item', action_item: { current_value: null } }, 'invalid type: unit value, expected struct DictationActionItem'],
    [{ type: 'action_item', action_item: [] }, 'invalid length 0, expected struct DictationActionItemContext with 1 element'],
    [{ type: 'action_item', action_item: [[]] }, 'invalid length 0, expected struct DictationActionItem with 6 elements'],
    [{ type: 'action_item', action_item: [{ note: 'n' }] }, 'missing field `title`'],
    [{ type: 'action_item', action_item: [{ title: 1 }] }, 'invalid type: integer `1`, expected a string'],
    [{ type: 'action_item', action_item: [{ title: 't', related_people: 'a' }] }, 'invalid type: string "a", expected a sequence'],
    [{ type: 'action_item', action_item: [{ title: 't', related_people: ['a', 2] }] }, 'invalid type: integer `2`, expected a string'],
    [[], 'invalid length 0, expected struct DictationContext with 6 elements'],
    [{ type: 'text', text: [] }, 'invalid length 0, expected struct DictationTextContext with 2 elements'],
  ];
  for (const [c, message] of refused) throwsExactly(() => addon.start_session(ctx(c)), 'InvalidArg', message);
  throwsExactly(() => addon.start_session({ ...START, dictation_config: { user_context: { user_name: 3 } } }), 'InvalidArg',
    'invalid type: integer `3`, expected a string');
});

test('MeetingConfig and MeetingConfigUpdate', () => {
  const empty = echo('MeetingConfig', {});
  assert.ok(Object.values(empty).every((v) => v === null));
  assert.deepEqual(echo('MeetingConfig', [null]), empty);
  assert.equal(echo('MeetingConfig', ['me']).user_people_id, 'me');
  assert.equal(echo('MeetingConfig', { people: null }).people, null);
  assert.deepEqual(echo('MeetingConfig', { people: [] }).people, []);
  assert.deepEqual(echo('MeetingConfig', { people: [['Ann', 'u-1'], { uuid: 'u-2', name: 'Bo' }] }).people,
    [{ name: 'Ann', uuid: 'u-1' }, { name: 'Bo', uuid: 'u-2' }]);
  assert.equal(echo('MeetingConfig', { inference_backend: 'local' }).inference_backend, 'local');
  assert.deepEqual(echo('MeetingConfigUpdate', { session_id: 's1' }), { session_id: 's1', people: null, speaker_cues: null });
  assertConverted(() => addon.update_meeting_config(['s1', [], [['p', []]]]));

  const meeting = (m) => ({ ...START, meeting_config: m });
  const refused = [
    [addon.start_session, meeting([]), 'invalid length 0, expected struct MeetingConfig with 7 elements'],
    [addon.start_session, meeting({ hot_words: 'a,b' }), 'invalid type: string "a,b", expected a sequence'],
    [addon.start_session, meeting({ inference_backend: 'Server' }), 'unknown variant `Server`, expected `server` or `local`'],
    [addon.start_session, meeting({ people: [{ name: 'Ann' }] }), 'missing field `uuid`'],
    [addon.start_session, meeting({ people: [null] }), 'invalid type: unit value, expected struct PeopleCandidate'],
    [addon.start_session, meeting({ user_people: [['Ann']] }), 'invalid length 1, expected struct PeopleCandidate with 2 elements'],
    [addon.update_meeting_config, { sessionId: 's1' }, 'missing field `session_id`'],
    [addon.update_meeting_config, undefined, 'invalid type: unit value, expected struct MeetingConfigUpdate'],
    [addon.update_meeting_config, { session_id: 's', speaker_cues: [{ uuid: 'p' }] }, 'missing field `timestamps`'],
    [addon.update_meeting_config, { session_id: 's', speaker_cues: [['p']] }, 'invalid length 1, expected struct TranscriptSpeakerCue with 2 elements'],
  ];
  for (const [fn, arg, message] of refused) throwsExactly(() => fn(arg), 'InvalidArg', message);
});

test('LabelPeople and ResetMeetingUpload', () => {
  assertConverted(() => addon.label_people({ session_id: 's1', auth_context: AUTH, labels: [] }));
  assert.deepEqual(echo('LabelPeople', ['s1', ['u1'], [['p1', 'spk1'], { speaker_id: 'spk2', people_id: 'p2' }]]), {
    session_id: 's1', auth_context: AUTH,
    labels: [{ people_id: 'p1', speaker_id: 'spk1' }, { people_id: 'p2', speaker_id: 'spk2' }],
  });
  assert.deepEqual(echo('RecorderAuthContext', { app_user_id: '' }), { app_user_id: '' });
  assertConverted(() => addon.reset_meeting_upload(['s1', 'manual_delete_before_regenerate', ['u1']]));
  assert.equal(echo('ResetMeetingUpload', ['s1', { manual_delete_before_regenerate: null }, AUTH]).workflow_intent,
    'manual_delete_before_regenerate');

  const refused = [
    [addon.label_people, ['s1', AUTH], 'invalid length 2, expected struct LabelPeople with 3 elements'],
    [addon.label_people, { session_id: 's1', auth_context: null, labels: [] }, 'invalid type: unit value, expected struct RecorderAuthContext'],
    [addon.label_people, { session_id: 's1', auth_context: AUTH }, 'missing field `labels`'],
    [addon.label_people, { session_id: 's1', auth_context: AUTH, labels: [{ people_id: 'p' }] }, 'missing field `speaker_id`'],
    [addon.label_people, { session_id: 's1', auth_context: {}, labels: [] }, 'missing field `app_user_id`'],
    [addon.label_people, undefined, 'invalid type: unit value, expected struct LabelPeople'],
    [addon.reset_meeting_upload, { session_id: 's1' }, 'missing field `workflow_intent`'],
    [addon.reset_meeting_upload, { session_id: 's1', workflow_intent: 'manual_rerun', auth_context: AUTH },
      'unknown variant `manual_rerun`, expected `manual_delete_before_regenerate`'],
    [addon.reset_meeting_upload, ['s1', 'manual_delete_before_regenerate'], 'invalid length 2, expected struct ResetMeetingUpload with 3 elements'],
  ];
  for (const [fn, arg, message] of refused) throwsExactly(() => fn(arg), 'InvalidArg', message);
});

test('notes and transform requests', () => {
  const cb = () => {};
  assertConverted(() => addon.generate_meeting_notes({ transcript: '' }, cb));
  assert.deepEqual(echo('MeetingNotesRequest', { transcript: 't' }),
    { transcript: 't', template: null, additional_instructions: null, language: null });
  assert.deepEqual(echo('MeetingNotesRequest', ['t']).transcript, 't');
  assert.deepEqual(echo('VoiceNoteRequest', ['t', 'tpl', 'en']), { transcript: 't', template: 'tpl', language: 'en' });
  assert.deepEqual(echo('VoiceNoteRequest', ['t', 'tpl', 'extra', 'en']).language, 'extra');
  assertConverted(() => addon.generate_voice_notes({ transcript: 't', additional_instructions: 'ignored' }, cb));
  assert.deepEqual(echo('DictationTransformPreviewRequest', ['t', 'sys']),
    { transcript: 't', llm_system_prompt: 'sys', llm_user_prompt: null, llm_mode: null });
  assert.equal(echo('DictationTransformPreviewRequest', { transcript: 't', llm_mode: 'open_url' }).llm_mode, 'open_url');
  assert.equal(echo('DictationTransformPreviewRequest', { transcript: 't', llm_mode: null }).llm_mode, null);
  assertConverted(() => addon.preview_dictation_transform({ transcript: 't' }));

  const refused = [
    [addon.generate_meeting_notes, [], 'invalid length 0, expected struct MeetingNotesRequest with 4 elements'],
    [addon.generate_meeting_notes, { transcript: null }, 'invalid type: unit value, expected a string'],
    [addon.generate_meeting_notes, { Transcript: 't' }, 'missing field `transcript`'],
    [addon.generate_voice_notes, [], 'invalid length 0, expected struct VoiceNoteRequest with 3 elements'],
    [addon.generate_voice_notes, 't', 'invalid type: string "t", expected struct VoiceNoteRequest'],
    [addon.preview_dictation_transform, [], 'invalid length 0, expected struct DictationTransformPreviewRequest with 4 elements'],
    [addon.preview_dictation_transform, { transcript: 't', llm_mode: 1 }, 'Number type could not deserialize to Enum type'],
    [addon.preview_dictation_transform, { transcript: 't', llm_mode: 'rewrite' }, 'unknown variant `rewrite`, expected `cleanup` or `open_url`'],
  ];
  for (const [fn, arg, message] of refused) throwsExactly(() => fn(arg, cb), 'InvalidArg', message);
});
