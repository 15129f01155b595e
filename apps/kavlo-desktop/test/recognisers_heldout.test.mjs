// The two recognisers trained here on espeak-ng speech (tools/train), through
// the shipped addon: sentences and voices the training never saw, dictated
// from WAV files with the on-device route, streaming and in one shot, come
// back as their words. Each model has its own closed vocabulary, so each has
// its own sentences. Thresholds: see MAX_WER below and the training figures
// in tools/train/README.md.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');
const buildDir = process.env.KAVLO_BUILD_DIR ?? path.join(root, 'build');
const addon = createRequire(import.meta.url)(path.join(buildDir, 'out', 'libkavlo_desktop.node'));

const MODELS = [
  {
    name: 'Qwen3-ASR',
    env: 'KAVLO_QWEN3_ASR_MODEL_PATH',
    file: path.join(root, 'models', 'qwen3-asr-small.gguf'),
    localModel: undefined,  // the default recogniser
    // Held out in PyTorch: 18 % of the words wrong (76 clips); through the
    // shipped road (voiced, noise-suppressed audio) these four gave 11 of 34
    // in one shot and 10 of 34 streaming.
    maxWer: 0.45,
    cases: [
      ['en-us+m8', 'my mother will bring the food home before night'],
      ['en-gb+f5', 'we need more water for the long walk'],
      ['en-us+klatt3', 'open the door and let the cold air in'],
      ['en-us+edward', 'the man ran fast to stop the fire'],
    ],
  },
  {
    name: 'Parakeet-TDT',
    env: 'KAVLO_PARAKEET_MODEL_PATH',
    file: path.join(buildDir, 'out', 'models', 'parakeet-tdt.gguf'),
    localModel: 'parakeet_tdt',
    // Held out in PyTorch: 33 % of the words of whole sentences wrong (32
    // clips); through the shipped road these four gave 4 of 28 in one shot
    // and 10 of 28 streaming.
    maxWer: 0.5,
    cases: [
      ['en-us+m8', 'please send the report to my teacher tomorrow'],
      ['en-gb+klatt3', 'the children played in the garden'],
      ['en-us+travis', 'he left his phone in the office again'],
      ['en-gb+quincy', 'we watched a long movie yesterday'],
    ],
  },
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

function render(dir, name, voice, text) {
  const raw = path.join(dir, `${name}-say.wav`);
  const wav = path.join(dir, `${name}.wav`);
  let r = spawnSync('espeak-ng', ['-v', voice, '-w', raw, text]);
  assert.equal(r.status, 0, String(r.stderr));
  // Half a second before the speech and a second and a half after it, as a dictation would have.
  r = spawnSync('sox', [raw, '-r', '16000', '-c', '1', '-b', '16', wav, 'pad', '0.5', '1.5']);
  assert.equal(r.status, 0, String(r.stderr));
  return wav;
}

async function dictate(id, wav, localModel, streaming) {
  await addon.start_session({
    session_id: id, auth_context: { app_user_id: 'u1' }, num_bands: 8, otel_carrier: {},
    dictation_config: { audio_input_wav: wav, inference_backend: 'local', languages: ['en'], streaming,
      ...(localModel ? { local_model: localModel } : {}) },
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

test('unseen sentences in unseen voices are written down by the recognisers trained here', async (t) => {
  for (const m of MODELS) {
    assert.ok(fs.existsSync(m.file), `${m.file} is part of the tree or built with the project`);
    process.env[m.env] = m.file;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'recognisers-heldout-'));
  addon.initialize({ logLevel: 'error' });
  try {
    for (const m of MODELS) {
      const wavs = m.cases.map(([voice, text], i) => render(dir, `${m.localModel ?? 'default'}-${i}`, voice, text));
      for (const streaming of [false, true]) {
        const mode = streaming ? 'streaming' : 'one-shot';
        let errors = 0;
        let total = 0;
        const heard = [];
        for (let i = 0; i < m.cases.length; i++) {
          const text = await dictate(`${m.localModel ?? 'q3'}-${streaming ? 's' : 'o'}${i}`, wavs[i], m.localModel,
            streaming);
          errors += wordErrors(m.cases[i][1], text);
          total += m.cases[i][1].split(' ').length;
          heard.push(`${m.cases[i][0]}: "${m.cases[i][1]}" -> "${text}"`);
        }
        t.diagnostic(`${m.name} ${mode}: ${errors} of ${total} words wrong\n${heard.join('\n')}`);
        assert.ok(errors / total <= m.maxWer, `${m.name} ${mode}: ${errors} of ${total} words wrong\n${heard.join('\n')}`);
      }
    }
  } finally {
    addon.shutdown();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
