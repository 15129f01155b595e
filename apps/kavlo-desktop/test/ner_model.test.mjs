// The real GLiNER entity recogniser inside the addon, on a small model file
// with seeded weights and a SentencePiece tokenizer trained here: the
// recogniser answers, and the hot-word pool maintainer walks a window
// through it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { addon, showWindow, until } from './addon.mjs';

const PID = 4400;

test('the GLiNER model runs inside the addon', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gliner-addon-'));
  const model = path.join(dir, 'gliner.gguf');
  try {
    if (!addon.__test_gliner_model(model)) {
      t.skip('spm_train is not available');
      return;
    }
    process.env.KAVLO_GLINER_MODEL_PATH = model;
    delete process.env.KAVLO_MODEL_REGISTRY_PATH;
    addon.__test_hotword_pool(JSON.stringify({ ner: null }));

    const texts = ['Maria Schmidt met the Kavlo team in Berlin', 'Oskar from Zürich ordered a café latte'];
    const labels = ['person', 'organization', 'location'];
    const answer = addon.__test_ner_predict(JSON.stringify({ texts, labels }));
    assert.equal(answer.length, texts.length);
    answer.forEach((entities, i) => {
      for (const e of entities) {
        assert.ok(texts[i].includes(e.text), `${e.text} is a span of its text`);
        assert.ok(labels.includes(e.label), e.label);
        assert.ok(e.score >= 0 && e.score <= 1, String(e.score));
      }
    });
    // The same texts answer the same (the second time from the cache).
    assert.deepEqual(addon.__test_ner_predict(JSON.stringify({ texts, labels })), answer);

    // The pool maintainer runs the same recogniser over the frontmost window.
    const show = (title) => showWindow(PID, 'Notes', title, texts);
    show('Plans');
    addon.start_hotword_pool_maintainer();
    const debug = () => addon.get_hotword_pool_debug_snapshot();
    await until('a first walk', () => debug().lastWalkWindow === 'Plans', 60000);
    show('Plans (edited)');  // the first walk only wakes the application
    await until('a walk through the recogniser', () => debug().lastWalkWindow === 'Plans (edited)', 60000);
    const d = debug();
    assert.equal(typeof d.lastWalkNerEntityCount, 'number');
    assert.equal(typeof d.lastWalkNerDurationMs, 'number');
    for (const text of addon.snapshot_hotword_pool()) assert.ok(texts.some((x) => x.includes(text)), text);
  } finally {
    addon.stop_hotword_pool_maintainer();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
