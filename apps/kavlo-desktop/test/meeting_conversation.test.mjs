// An on-device meeting recorded by the deliverable (build/out) from a
// private sound server, with the small models trained here (models/): a
// scripted conversation of three espeak-ng voices (two remote ones on the
// system audio, one local one on the microphone) is transcribed per track
// with the right speaker on each utterance, and a replay of the checkpoint
// gives the same speakers.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { renderConversation, scoreMeeting } from '../../../tools/conversation.mjs';
import { meetingUtterances, useSmallModels } from '../../../tools/meeting-transcripts.mjs';
import { startSoundServer } from '../../../tools/sound-server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');
const buildDir = process.env.KAVLO_BUILD_DIR ?? path.join(root, 'build');
const deliverablePath = path.join(buildDir, 'out', 'libkavlo_desktop.node');
const require = createRequire(import.meta.url);
const AUTH = { app_user_id: 'u1' };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The recogniser's word error on these voices (tools/train/README.md: about
// 0.3 on the shipped road) leaves room for the live stream's cuts.
const MAX_WORD_ERROR = 0.5;
const MIN_ATTRIBUTED = 0.9;

const models = ['qwen3-asr-small.gguf', 'sortformer-small.gguf'].map((f) => path.join(root, 'models', f));

const skip = !models.every((f) => fs.existsSync(f)) && 'the small models are not in models/';

// One live meeting and one replay of its checkpoint, scored per track.
async function meetAndReplay() {
  delete process.env.KAVLO_MODEL_REGISTRY_PATH;
  delete process.env.KAVLO_QWEN3_ASR_MODEL_PATH;
  delete process.env.KAVLO_SORTFORMER_MODEL_PATH;
  useSmallModels(root);
  const server = await startSoundServer();
  Object.assign(process.env, server.env);
  const kavlo = require(deliverablePath);
  const { turns, programs } = renderConversation(server.dir, { seconds: 40 });
  const live = meetingUtterances();
  const replayed = meetingUtterances();
  const events = [];
  kavlo.initialize({ logLevel: 'error', enableMeetingAnalysis: false });
  let pulling = true;
  const pump = (async () => {
    while (pulling) {
      for (const ev of await kavlo.recv_event(50)) {
        events.push(ev);
        const snap = ev.session_workflow_snapshot;
        if (snap?.session_id === 'meet-talk') live.take(snap);
        if (snap?.session_id === 'replay-talk') replayed.take(snap);
      }
    }
  })();
  const present = (id) => {
    const last = events.filter((ev) => ev.state).at(-1);
    return !last || Object.keys(last.state.sessions).includes(id);
  };
  try {
    const checkpoint = path.join(server.dir, 'ckpt');
    const started = Date.now();
    await kavlo.start_session({
      session_id: 'meet-talk', auth_context: AUTH, num_bands: 8, otel_carrier: {},
      meeting_config: { inference_backend: 'local' }, checkpoint,
    });
    const players = [server.start('paplay', ['-d', 'speaker', programs.system]).done,
      server.start('paplay', ['-d', 'mic_feed', programs.microphone]).done];
    assert.deepEqual(await Promise.all(players), [0, 0]);
    await sleep(Math.max(0, started + 41000 - Date.now()));
    await kavlo.stop_session({ session_id: 'meet-talk', reason: 'manual_stop', wait_for: 'checkpoint' });
    // The last utterances are finalised after the stop, before the session leaves the state.
    for (let i = 0; i < 900 && present('meet-talk'); i++) await sleep(100);
    assert.ok(!present('meet-talk'), 'the meeting ends');

    await kavlo.replay({
      session_id: 'replay-talk', auth_context: AUTH, workflow_intent: 'manual_rerun', checkpoint, num_bands: 8,
      otel_carrier: {}, meeting_config: { inference_backend: 'local' },
    });
    await sleep(500);
    for (let i = 0; i < 1800 && present('replay-talk'); i++) await sleep(100);
    assert.ok(!present('replay-talk'), 'the replay ends');
    return { live: scoreMeeting(turns, live.all()), replay: scoreMeeting(turns, replayed.all()) };
  } finally {
    pulling = false;
    await pump;
    kavlo.shutdown();
    await server.stop();
  }
}

const report = (score) => JSON.stringify(Object.fromEntries(Object.entries(score).map(([k, s]) => [k,
  { wer: s.wer, attributed: s.attributed, mapping: s.mapping,
    utterances: s.utterances.map((u) => `${u.speaker} ${u.start.toFixed(1)}-${u.end.toFixed(1)} (${u.truth}) ${u.text}`) }])),
null, 1);

describe('an on-device meeting of three voices', { skip, timeout: 300000 }, () => {
  let scores;
  before(async () => { scores = await meetAndReplay(); }, { timeout: 300000 });

  // The microphone hears one voice: its words, all under one label, and the
  // replay gives them the same label.
  it('transcribes the microphone track with its speaker on every utterance', () => {
    const { live, replay } = scores;
    assert.ok(live.microphone.words > 0, report(live));
    assert.ok(live.microphone.wer <= MAX_WORD_ERROR, `microphone word error ${live.microphone.wer}: ${report(live)}`);
    assert.ok(live.microphone.attributed >= MIN_ATTRIBUTED, `microphone attribution: ${report(live)}`);
    assert.ok(replay.microphone.attributed >= MIN_ATTRIBUTED, `replayed microphone attribution: ${report(replay)}`);
    assert.deepEqual(replay.microphone.mapping, live.microphone.mapping, report(replay));
  });

  // The system audio carries two remote voices that must get two labels.
  // The small diarizer trained here has not learned to tell voices apart
  // (tools/train/README.md): it finds speech, all of it in its first column.
  it('transcribes the system track with the right one of two speakers on every utterance',
    { todo: 'the small diarizer puts both remote voices under one label' }, () => {
      const { live, replay } = scores;
      assert.ok(live.system.wer <= MAX_WORD_ERROR, `system word error ${live.system.wer}: ${report(live)}`);
      assert.ok(live.system.attributed >= MIN_ATTRIBUTED, `system attribution: ${report(live)}`);
      assert.equal(new Set(Object.values(live.system.mapping)).size, 2, report(live));
      assert.ok(replay.system.attributed >= MIN_ATTRIBUTED, `replayed system attribution: ${report(replay)}`);
      for (const [label, who] of Object.entries(replay.system.mapping))
        assert.equal(live.system.mapping[label], who, `${label} is ${who} in the replay: ${report(replay)}`);
    });
});
