// An on-device meeting recorded by the deliverable (build/out) from a
// private sound server, with the small models trained here (models/): a
// scripted conversation of three espeak-ng voices (two remote ones on the
// system audio, one local one on the microphone), 60 s long, is transcribed
// per track and scored word by word against the script (word error, share of
// words under the right speaker), live and in a replay of its checkpoint,
// which must give the same speakers.
import assert from 'node:assert/strict';
import path from 'node:path';
import { before, describe, it } from 'node:test';

import { renderConversation, scoreMeeting } from '../../../tools/conversation.mjs';
import { AUTH, openMeeting, skipWithoutSmallModels, sleep } from './meeting_harness.mjs';

const SECONDS = 60;
// Word error and share of recognised words under the right speaker, per
// track. The microphone hears one voice: with the committed small models it
// measured 8-22 % word error over runs, every word under its speaker. The
// committed diarizer gives the two remote voices two labels from their first
// turns on: 10-13 % word error and every word under the right speaker over
// runs of the meeting job (tools/train/README.md).
const BARS = {
  microphone: { wer: 0.5, attributed: 0.9 },
  system: { wer: 0.35, attributed: 0.9 },
};

const skip = skipWithoutSmallModels;

// One live meeting and one replay of its checkpoint, scored per track.
async function meetAndReplay() {
  const { server, kavlo, prepared: { turns, programs }, utterances, present, close } = await openMeeting({
    sessionIds: ['meet-talk', 'replay-talk'],
    prepare: (srv) => renderConversation(srv.dir, { seconds: SECONDS }),
  });
  const live = utterances['meet-talk'];
  const replayed = utterances['replay-talk'];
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
    await sleep(Math.max(0, started + (SECONDS + 1) * 1000 - Date.now()));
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
    await close();
  }
}

const report = (score) => JSON.stringify(Object.fromEntries(Object.entries(score).map(([k, s]) => [k,
  { wer: s.wer, attributed: s.attributed, mapping: s.mapping,
    utterances: s.utterances.map((u) => `${u.speaker} ${u.start.toFixed(1)}-${u.end.toFixed(1)} (${u.truth}) ${u.text}`) }])),
null, 1);

// The scoring the test and the meeting job share: each recognised word is
// aligned to the script's words, so a turn under the wrong label counts
// wrong word by word, whichever utterance carries it.
describe('meeting scoring', () => {
  it('aligns the recognised words to the script and counts each word under its own label', () => {
    const turns = [
      { track: 'system', speaker: 'A', text: 'the small boy saw a dog', start: 0, end: 2 },
      { track: 'system', speaker: 'B', text: 'open the door', start: 4, end: 5 },
      { track: 'system', speaker: 'A', text: 'we need more water', start: 7, end: 8 },
      { track: 'microphone', speaker: 'L', text: 'my father found a book', start: 2, end: 3 },
    ];
    const said = [
      // B's turn joined to A's first one under A's label; one word wrong.
      { track: 'system', speaker: 'sys_0', text: 'the small boy saw a cat open the door', start: 0, end: 5 },
      { track: 'system', speaker: 'sys_0', text: 'we need more water', start: 7, end: 8 },
      { track: 'microphone', speaker: 'mic_0', text: 'my father found a book book', start: 2, end: 3 },
    ];
    const { system, microphone } = scoreMeeting(turns, said);
    assert.equal(system.wer, 1 / 13);
    assert.deepEqual(system.mapping, { sys_0: 'A' });
    assert.equal(system.words, 13);
    assert.equal(system.attributed, 10 / 13);  // B's three words are wrong
    assert.deepEqual(system.utterances.map((u) => u.truth), ['A', 'A']);
    assert.equal(microphone.wer, 1 / 5);  // the repeated word
    assert.equal(microphone.attributed, 1);
    // Two labels for the two voices: every word right.
    const split = [said[0], said[1]].map((u) => ({ ...u }));
    split[0] = { ...split[0], text: 'the small boy saw a cat' };
    split.splice(1, 0, { track: 'system', speaker: 'sys_1', text: 'open the door', start: 4, end: 5 });
    const two = scoreMeeting(turns, split).system;
    assert.deepEqual(two.mapping, { sys_0: 'A', sys_1: 'B' });
    assert.equal(two.attributed, 1);
  });
});

describe('an on-device meeting of three voices', { skip, timeout: 400000 }, () => {
  let scores;
  before(async () => { scores = await meetAndReplay(); }, { timeout: 400000 });

  // The microphone hears one voice: its words, all under one label, and the
  // replay gives them the same label.
  it('transcribes the microphone track with its speaker on every word, live and in the replay', () => {
    const { live, replay } = scores;
    const bar = BARS.microphone;
    assert.ok(live.microphone.words > 0, report(live));
    assert.ok(live.microphone.wer <= bar.wer, `microphone word error ${live.microphone.wer}: ${report(live)}`);
    assert.ok(live.microphone.attributed >= bar.attributed, `microphone attribution: ${report(live)}`);
    assert.ok(replay.microphone.wer <= bar.wer, `replayed microphone word error ${replay.microphone.wer}: ${report(replay)}`);
    assert.ok(replay.microphone.attributed >= bar.attributed, `replayed microphone attribution: ${report(replay)}`);
    assert.deepEqual(replay.microphone.mapping, live.microphone.mapping, report(replay));
  });

  // Two labels for the two remote voices, nine words in ten under the right
  // one, live and in the replay, and the replay naming them as the live
  // meeting did.
  it('transcribes the system track under its two remote speakers, live and in the replay', () => {
    const { live, replay } = scores;
    const bar = BARS.system;
    assert.ok(live.system.words > 0, report(live));
    assert.ok(live.system.wer <= bar.wer, `system word error ${live.system.wer}: ${report(live)}`);
    assert.equal(new Set(Object.values(live.system.mapping)).size, 2, report(live));
    assert.ok(live.system.attributed >= bar.attributed, `system attribution: ${report(live)}`);
    assert.ok(replay.system.attributed >= bar.attributed, `replayed system attribution: ${report(replay)}`);
    assert.deepEqual(replay.system.mapping, live.system.mapping, report(replay));
  });
});
