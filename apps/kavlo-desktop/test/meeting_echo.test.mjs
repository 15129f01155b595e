// An on-device meeting recorded by the deliverable (build/out) from a
// private sound server, whose microphone also hears the remote voices the
// way a laptop's microphone hears its own speakers: delayed and quieter,
// with a tail of reflections. The echo detector lines the tracks up and the
// echo canceller takes the remote voices out of the microphone track, whose
// transcript should hold the local voice's words and none of the remote
// ones.
//
// Not there yet (the checks are todos): the canceller takes 14-15 dB of
// echo out once the tracks are lined up (PreprocessorEcho in the C++
// suite), and what is left is still speech to the voice detector (0.99 on
// echo-only blocks), so the microphone track never falls quiet between the
// turns: it becomes one utterance over the whole meeting, whose text is
// mostly made up and carries a few remote words.
import assert from 'node:assert/strict';
import path from 'node:path';
import { before, describe, it } from 'node:test';

import { renderConversation, scoreMeeting } from '../../../tools/conversation.mjs';
import { AUTH, openMeeting, skipWithoutSmallModels, sleep } from './meeting_harness.mjs';

// The speakers reach the microphone 60 ms late at a third of the level.
const ECHO = { delayMs: 60, gain: 0.33 };
// As in the meeting test of three voices.
const MAX_WORD_ERROR = 0.5;
// The detector's first estimate needs 2 s of both tracks; from then on the
// tracks are lined up and the canceller runs. An utterance that ends by
// then was heard before.
const LINED_UP_AFTER = 5.0;

const skip = skipWithoutSmallModels;

const words = (text) => text.toLowerCase().replace(/[^a-z' ]+/g, ' ').split(/\s+/).filter(Boolean);

async function meet() {
  const { server, kavlo, prepared: { turns, programs }, utterances, present, close } = await openMeeting({
    sessionIds: ['meet-echo'],
    prepare: (srv) => renderConversation(srv.dir, { seconds: 40, echo: ECHO }),
  });
  const live = utterances['meet-echo'];
  try {
    const started = Date.now();
    await kavlo.start_session({
      session_id: 'meet-echo', auth_context: AUTH, num_bands: 8, otel_carrier: {},
      meeting_config: { inference_backend: 'local' }, checkpoint: path.join(server.dir, 'ckpt'),
    });
    const players = [server.start('paplay', ['-d', 'speaker', programs.system]).done,
      server.start('paplay', ['-d', 'mic_feed', programs.microphone]).done];
    assert.deepEqual(await Promise.all(players), [0, 0]);
    await sleep(Math.max(0, started + 41000 - Date.now()));
    await kavlo.stop_session({ session_id: 'meet-echo', reason: 'manual_stop', wait_for: 'checkpoint' });
    for (let i = 0; i < 900 && present('meet-echo'); i++) await sleep(100);
    assert.ok(!present('meet-echo'), 'the meeting ends');
    return { turns, utterances: live.all(), score: scoreMeeting(turns, live.all()) };
  } finally {
    await close();
  }
}

describe('an on-device meeting whose microphone hears the speakers', { skip, timeout: 300000 }, () => {
  let got;
  before(async () => { got = await meet(); }, { timeout: 300000 });

  const remoteOnly = () => {
    const local = new Set(got.turns.filter((t) => t.track === 'microphone').flatMap((t) => words(t.text)));
    return new Set(got.turns.filter((t) => t.track === 'system').flatMap((t) => words(t.text)).filter((w) => !local.has(w)));
  };
  const report = () => got.utterances.map((u) => `${u.track} ${u.start.toFixed(1)}-${u.end.toFixed(1)} ${u.text}`).join('\n');
  const remoteWords = (from) => got.utterances.filter((u) => u.track === 'microphone' && u.end > from)
    .flatMap((u) => words(u.text)).filter((w) => remoteOnly().has(w));

  const todo = 'the residual echo keeps the microphone track in speech for the whole meeting';

  it('transcribes the local voice on the microphone track', { todo }, () => {
    const mic = got.score.microphone;
    assert.ok(mic.words > 0, report());
    assert.ok(mic.wer <= MAX_WORD_ERROR, `microphone word error ${mic.wer}:\n${report()}`);
  });

  it('keeps the remote words off the microphone track once the tracks are lined up', { todo }, () => {
    assert.deepEqual(remoteWords(LINED_UP_AFTER), [], report());
  });

  it('keeps the remote words off the microphone track from the start', { todo }, () => {
    assert.deepEqual(remoteWords(0), [], report());
  });
});
