// The hot-word pool through the real addon, over the stand-in screen (the
// workspace and accessibility stand-ins, a scripted entity recogniser): the
// maintainer fills the pool from the frontmost window, the snapshot calls
// read it, entries expire after ten minutes unseen, stop discards the pool,
// a refused thread is a returned Error, and a dictation recognises with the
// screen's names as hot words: given the pool as its focused-window pool,
// or, without one, found on the screen at its start.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { addon, assertReturnedError, showWindow as showWindowOf, until } from './addon.mjs';
import { syntheticSpeech, writeWav } from './fixtures/speech.mjs';

const PID = 4300;

// The frontmost application with one focused window holding these lines.
const showWindow = (title, lines) => showWindowOf(PID, 'TextEdit', title, lines);

const pool = () => addon.snapshot_hotword_pool();
const debug = (limit) => addon.get_hotword_pool_debug_snapshot(limit);

const TRIP = [{ text: 'Ana Lopez', label: 'person' }, { text: 'Lisbon', label: 'place' }, { text: 'Kavlo', label: 'app' }];

test('the pool maintainer fills, serves, expires and discards the pool', async () => {
  addon.__test_hotword_pool(JSON.stringify({ ner: TRIP }));
  try {
    assert.deepEqual(pool(), []);
    assert.deepEqual(debug(), { running: false, poolSize: 0, sample: [] });
    assert.equal(addon.stop_hotword_pool_maintainer(), undefined);

    showWindow('Trip notes', ['Flight to Lisbon with Ana Lopez', 'Notes in Kavlo']);
    assert.equal(addon.start_hotword_pool_maintainer(), undefined);
    assert.equal(addon.start_hotword_pool_maintainer(), undefined);  // one thread
    assert.equal(debug().running, true);
    // The first walk of an application wakes its accessibility (that walk
    // reads nothing); a new title is walked again at once.
    await until('a first walk', () => debug().lastWalkWindow === 'Trip notes');
    showWindow('Trip notes (edited)', ['Flight to Lisbon with Ana Lopez', 'Notes in Kavlo']);
    const texts = await until('a filled pool', () => (pool().length === 3 ? pool() : null));
    assert.deepEqual([...texts].sort(), ['Ana Lopez', 'Kavlo', 'Lisbon']);

    const d = debug();
    assert.equal(d.running, true);
    assert.equal(d.lastWalkPid, PID);
    assert.equal(d.lastWalkApp, 'TextEdit');
    assert.equal(d.lastWalkWindow, 'Trip notes (edited)');
    assert.equal(d.lastWalkNerEntityCount, 3);
    assert.equal(typeof d.lastWalkAtUnixMs, 'number');
    assert.ok(Math.abs(d.lastWalkAtUnixMs - Date.now()) < 120000);
    assert.equal(typeof d.lastWalkDurationMs, 'number');
    assert.equal(typeof d.lastWalkNerDurationMs, 'number');
    assert.equal(d.poolSize, 3);
    assert.equal(d.sample.length, 3);
    const ana = d.sample.find((e) => e.text === 'Ana Lopez');
    assert.deepEqual(ana, { text: 'Ana Lopez', label: 'person' });
    assert.deepEqual(Object.keys(d), ['running', 'lastWalkAtUnixMs', 'lastWalkPid', 'lastWalkApp', 'lastWalkWindow',
      'lastWalkDurationMs', 'lastWalkNerEntityCount', 'lastWalkNerDurationMs', 'poolSize', 'sample']);
    assert.equal(debug(1).sample.length, 1);
    assert.deepEqual(debug(-5).sample, []);
    assert.equal(debug(-5).poolSize, 3);
    assert.equal(debug(null).sample.length, 3);
    assert.throws(() => debug('x'));

    // Without a limit the sample holds at most 30 entries.
    const names = Array.from({ length: 40 }, (_, i) => `Person Number${i}`);
    addon.__test_hotword_pool(JSON.stringify({ ner: names.map((text) => ({ text, label: 'person' })) }));
    showWindow('Team list', names);
    await until('40 more names', () => pool().length === 43);
    assert.equal(debug().sample.length, 30);
    assert.equal(debug().poolSize, 43);
    addon.__test_hotword_pool(JSON.stringify({ ner: TRIP }));

    // A window without names: nothing is seen again, entries age.
    showWindow('Empty page', []);
    await until('the empty window walked', () => debug().lastWalkWindow === 'Empty page');
    // Seen moments ago: 590 s on they are there, 601 s on gone (the exact
    // 600 s boundary is shown on the pool itself in its C++ test).
    addon.__test_hotword_pool(JSON.stringify({ advance_clock_s: 590 }));
    assert.equal(pool().length, 43);
    addon.__test_hotword_pool(JSON.stringify({ advance_clock_s: 11 }));
    assert.deepEqual(pool(), []);
    assert.equal(debug().poolSize, 0);

    // Stop, then start: an empty pool and no last walk yet.
    showWindow('Trip notes', ['Flight to Lisbon with Ana Lopez']);
    await until('the names again', () => pool().length === 2);
    assert.equal(addon.stop_hotword_pool_maintainer(), undefined);
    assert.equal(addon.stop_hotword_pool_maintainer(), undefined);
    assert.deepEqual(pool(), []);
    assert.deepEqual(debug(), { running: false, poolSize: 0, sample: [] });
    showWindow('Empty page', []);
    addon.start_hotword_pool_maintainer();
    assert.deepEqual(pool(), []);
    assert.equal(debug().poolSize, 0);
    addon.stop_hotword_pool_maintainer();
  } finally {
    addon.stop_hotword_pool_maintainer();
    addon.__test_hotword_pool(JSON.stringify({ ner: null, spawn_failure: 0 }));
  }
});

test('stop does not wait for a walk whose entity recognition is slow', async () => {
  const DELAY = 8000;
  addon.__test_hotword_pool(JSON.stringify({ ner: TRIP, ner_delay_ms: DELAY }));
  try {
    showWindow('Slow page', ['Flight to Lisbon with Ana Lopez']);
    addon.start_hotword_pool_maintainer();
    await until('a first walk', () => debug().lastWalkWindow === 'Slow page');
    // The next walk reads the lines and spends DELAY in recognition.
    showWindow('Slow page (edited)', ['Flight to Lisbon with Ana Lopez']);
    await new Promise((r) => setTimeout(r, 500));
    const t0 = Date.now();
    assert.equal(addon.stop_hotword_pool_maintainer(), undefined);
    const took = Date.now() - t0;
    assert.ok(took < DELAY / 2, `stop took ${took} ms`);
    assert.deepEqual(debug(), { running: false, poolSize: 0, sample: [] });
  } finally {
    addon.stop_hotword_pool_maintainer();
    addon.__test_hotword_pool(JSON.stringify({ ner: null }));
  }
});

test('a refused maintainer thread is a returned Error and leaves the pool stopped', () => {
  addon.__test_hotword_pool(JSON.stringify({ spawn_failure: 11 }));
  try {
    const r = addon.start_hotword_pool_maintainer();
    assertReturnedError(r, 'start_hotword_pool_maintainer: spawn hotword-pool worker: Resource temporarily unavailable (os error 11)');
    assert.deepEqual(pool(), []);
    assert.equal(debug().running, false);
  } finally {
    addon.__test_hotword_pool(JSON.stringify({ spawn_failure: 0 }));
  }
  assert.equal(addon.start_hotword_pool_maintainer(), undefined);
  assert.equal(debug().running, true);
  addon.stop_hotword_pool_maintainer();
});

test('a dictation recognises with the pool from the screen as its focused hot words', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pool-dictation-'));
  addon.__test_hotword_pool(JSON.stringify({ ner: [{ text: 'Ana Lopez', label: 'person' }] }));
  addon.initialize({ logLevel: 'error' });
  try {
    addon.__test_hotword_pool(JSON.stringify({ echo_recogniser: true }));
    showWindow('Chat', ['Call with Ana Lopez at noon']);
    addon.start_hotword_pool_maintainer();
    await until('a first walk', () => debug().lastWalkWindow === 'Chat');
    showWindow('Chat (2)', ['Call with Ana Lopez at noon']);
    const focused = await until('the pool', () => (pool().length ? pool() : null));
    assert.deepEqual(focused, ['Ana Lopez']);

    const rate = 16000;
    const wav = path.join(dir, 'take.wav');
    writeWav(wav, [...new Float64Array(rate / 2), ...syntheticSpeech(3 * rate, rate), ...new Float64Array(rate * 4)], rate);
    const dictate = async (id, extra) => {
      await addon.start_session({
        session_id: id, auth_context: { app_user_id: 'u1' }, num_bands: 8, otel_carrier: {},
        dictation_config: { audio_input_wav: wav, inference_backend: 'local', local_model: 'qwen3_asr',
          languages: ['en'], streaming: true, capture_focused_text_at_start: true, ...extra },
      });
      const end = Date.now() + 60000;
      while (Date.now() < end) {
        for (const ev of await addon.recv_event(50)) {
          const snap = ev.session_workflow_snapshot;
          const st = snap?.dictation_state;
          if (snap?.session_id === id && (st?.status === 'error' || st?.status === 'completed')) return st;
        }
      }
      assert.fail(`no final dictation state for ${id}`);
    };
    // The pool as the front end passes it.
    let final = await dictate('hp1', { focused_hotword_pool: focused });
    assert.equal(final.status, 'completed', final.error);
    assert.match(final.result_text, /^hello Ana Lopez( hello Ana Lopez)*$/);
    // Without a pool: the names found on the screen itself at the start.
    showWindow('Chat (3)', ['Lunch with Ana Lopez tomorrow']);
    final = await dictate('hp2', {});
    assert.equal(final.status, 'completed', final.error);
    assert.match(final.result_text, /^hello Ana Lopez( hello Ana Lopez)*$/);
  } finally {
    addon.stop_hotword_pool_maintainer();
    addon.__test_hotword_pool(JSON.stringify({ ner: null, echo_recogniser: false }));
    addon.shutdown();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
