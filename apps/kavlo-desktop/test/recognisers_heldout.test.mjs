// The carried Parakeet-TDT recogniser (trained on espeak-ng speech by
// tools/train, build/out/models/parakeet-tdt.gguf) through the shipped addon:
// sentences and voices the training never saw, dictated from WAV files with
// the on-device route, streaming and in one shot, come back as their words.
// Threshold: the training run's held-out whole sentences had 38.7 % of their
// words wrong (tools/train/README.md); these four gave 9 of 28 in one shot
// and 10 of 28 streaming.
// This asks for at most half of the words wrong in each mode.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const MAX_WER = 0.5;
const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.KAVLO_BUILD_DIR ?? path.resolve(here, '../../../build');
const addon = createRequire(import.meta.url)(path.join(buildDir, 'out', 'libkavlo_desktop.node'));
const MODEL = path.join(buildDir, 'out', 'models', 'parakeet-tdt.gguf');

const CASES = [
  ['en-us+m8', 'please send the report to my teacher tomorrow'],
  ['en-gb+klatt3', 'the children played in the garden'],
  ['en-us+travis', 'he left his phone in the office again'],
  ['en-gb+quincy', 'we watched a long movie yesterday'],
];

function wordErrors(ref, hyp) {
  const r = ref.split(/\s+/).filter(Boolean);
  const h = hyp.toLowerCase().replace(/[^a-z' ]/g, ' ').split(/\s+/).filter(Boolean);
  let d = Array.from({ length: h.length + 1 }, (_, j) => j);
  for (let i = 1; i <= r.length; i++) {
    const next = [i];
    for (let j = 1; j <= h.length; j++) {
      next[j] = Math.min(d[j] + 1, next[j - 1] + 1, d[j - 1] + (r[i - 1] === h[j - 1] ? 0 : 1));
    }
    d = next;
  }
  return d[h.length];
}

function render(dir, i, voice, text) {
  const raw = path.join(dir, `say${i}.wav`);
  const wav = path.join(dir, `take${i}.wav`);
  let r = spawnSync('espeak-ng', ['-v', voice, '-w', raw, text]);
  assert.equal(r.status, 0, String(r.stderr));
  // Half a second before the speech and a second and a half after it, as a dictation would have.
  r = spawnSync('sox', [raw, '-r', '16000', '-c', '1', '-b', '16', wav, 'pad', '0.5', '1.5']);
  assert.equal(r.status, 0, String(r.stderr));
  return wav;
}

async function dictate(id, wav, streaming) {
  await addon.start_session({
    session_id: id, auth_context: { app_user_id: 'u1' }, num_bands: 8, otel_carrier: {},
    dictation_config: { audio_input_wav: wav, inference_backend: 'local', local_model: 'parakeet_tdt',
      languages: ['en'], streaming },
  });
  const end = Date.now() + 180000;  // generous: a loaded machine loads and runs the model slowly
  while (Date.now() < end) {
    for (const ev of await addon.recv_event(50)) {
      const snap = ev.session_workflow_snapshot;
      if (!snap || snap.session_id !== id) continue;
      const st = snap.dictation_state;
      if (st?.status === 'completed') return st.result_text ?? '';
      if (st?.status === 'error') assert.fail(`${id}: ${st.error}`);
    }
  }
  assert.fail(`${id}: no final state`);
}

test('unseen sentences in unseen voices are written down by the trained Parakeet-TDT', async (t) => {
  assert.ok(fs.existsSync(MODEL), `${MODEL} is built with the project`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'parakeet-heldout-'));
  process.env.KAVLO_PARAKEET_MODEL_PATH = MODEL;
  addon.initialize({ logLevel: 'error' });
  try {
    const wavs = CASES.map(([voice, text], i) => render(dir, i, voice, text));
    for (const streaming of [false, true]) {
      let errors = 0;
      let total = 0;
      const heard = [];
      for (let i = 0; i < CASES.length; i++) {
        const text = await dictate(`pk-${streaming ? 's' : 'o'}${i}`, wavs[i], streaming);
        errors += wordErrors(CASES[i][1], text);
        total += CASES[i][1].split(' ').length;
        heard.push(`${CASES[i][0]}: "${CASES[i][1]}" -> "${text}"`);
      }
      t.diagnostic(`${streaming ? 'streaming' : 'one-shot'}: ${errors} of ${total} words wrong`);
      assert.ok(errors / total <= MAX_WER,
        `${streaming ? 'streaming' : 'one-shot'}: ${errors} of ${total} words wrong\n${heard.join('\n')}`);
    }
  } finally {
    addon.shutdown();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
