// The two recognisers trained here on espeak-ng speech (tools/train), through
// the shipped addon: sentences and voices the training never saw, dictated
// from WAV files with the on-device route, streaming and in one shot, come
// back as their words. Each model has its own closed vocabulary, so each has
// its own sentences. Thresholds: see maxWer below and the training figures
// in tools/train/README.md. The second test dictates to both what a
// user says: held-out voices in every English accent at 100-250 words a
// minute, two sentences, 15 s in one breath and three minutes.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { SENTENCES } from '../../../tools/conversation.mjs';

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
    // Held out in PyTorch: 10 % of the words wrong (76 clips); through the
    // shipped road (voiced, noise-suppressed audio) these four gave 7-9 of 34
    // in one shot and 8 of 34 streaming.
    maxWer: 0.35,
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
    // Held out in PyTorch: 28 % of the words of whole sentences wrong (32
    // clips); through the shipped road these four gave 4 of 28 in one shot
    // and 7 of 28 streaming (the file before the road fine-tune: 5 and 7).
    maxWer: 0.35,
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

function render(dir, name, voice, text, speed) {
  const raw = path.join(dir, `${name}-say.wav`);
  const wav = path.join(dir, `${name}.wav`);
  const args = ['-v', voice, '-w', raw, ...(speed ? ['-s', String(speed)] : []), ...(text.startsWith('<speak>') ? ['-m'] : [])];
  let r = spawnSync('espeak-ng', [...args, text], { maxBuffer: 1 << 24 });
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

// The held-out sentences of the Qwen3-ASR training (tools/train/texts.py,
// ASR_HELDOUT): no training clip renders them.
const HELD = SENTENCES;

// The most times one run of one to four words follows itself back to back
// (1 when nothing repeats): a recogniser that runs away repeats.
function longestRepeat(text) {
  const w = text.toLowerCase().replace(/[^a-z' ]/g, ' ').split(/\s+/).filter(Boolean);
  let best = w.length ? 1 : 0;
  for (let n = 1; n <= 4; n++) {
    for (let i = 0; i + n <= w.length; i++) {
      let k = 1;
      while (i + (k + 1) * n <= w.length && w.slice(i + k * n, i + (k + 1) * n).join(' ') === w.slice(i, i + n).join(' ')) k++;
      best = Math.max(best, k);
    }
  }
  return best;
}

const pause = (ms) => `<break time="${ms}ms"/>`;
const threeMinutes = () => {
  const parts = [];
  for (let i = 0; i < 48; i++) parts.push(HELD[(i * 7) % HELD.length]);
  return parts;
};

// Cases: [voice, words a minute, what is said (SSML for pauses), the words].
// Voices: the held-out variants in all eight accents, and accent/variant
// pairs the training never renders (tools/train/road_corpus.py, held_pair).
const ROAD = [
  {
    name: 'accents', modes: ['one-shot', 'streaming'],
    cases: [
      ['en-us+m8', 120, HELD[1]], ['en-gb+f5', 230, HELD[2]], ['en-gb-x-rp+klatt3', 150, HELD[3]],
      ['en-gb-scotland+edward', 200, HELD[4]], ['en-gb-x-gbclan+quincy', 110, HELD[5]],
      ['en-gb-x-gbcwmd+anika', 180, HELD[6]], ['en-us-nyc+travis', 250, HELD[7]], ['en-029+m8', 140, HELD[8]],
      ['en-gb-scotland+Tweaky', 170, HELD[9]], ['en-us-nyc+Andy', 210, HELD[10]],
    ],
  },
  {
    name: 'two sentences', modes: ['one-shot', 'streaming'],
    cases: [
      ['en-us+f5', 160, `<speak>${HELD[11]}${pause(600)}${HELD[12]}</speak>`, `${HELD[11]} ${HELD[12]}`],
      ['en-gb-x-rp+edward', 190, `<speak>${HELD[13]}${pause(900)}${HELD[14]}</speak>`, `${HELD[13]} ${HELD[14]}`],
    ],
  },
  {
    name: '15 s in one breath', modes: ['one-shot', 'streaming'],
    cases: [
      ['en-us+klatt3', 170, HELD.slice(15, 19).concat(HELD.slice(0, 1)).join(' ')],
      ['en-gb+m8', 180, HELD.slice(4, 9).join(' ')],
    ],
  },
  {
    name: 'three minutes', modes: ['one-shot'],
    cases: [
      ['en-us+anika', 170, `<speak>${threeMinutes().join(pause(700))}</speak>`, threeMinutes().join(' ')],
    ],
  },
];

// Limits: what the committed file reaches, per group and mode, plus a
// margin of about 0.1 (0.15 for the two-sentence group, where one word is
// 0.03), and the longest repeat it wrote plus two or three. Measured through the
// addon (word error, longest repeat; five runs, on 10, 8, 7, 3 and 2 CPUs,
// whose roundings differ): accents 0.363-0.374, 1 / 0.264-0.275, 1; two
// sentences 0.088, 1 / 0.059, 1; 15 s in one breath 0.178-0.278, 2-3 /
// 0.178-0.189, 5-8; three minutes 0.621-0.647, 11-18 (a runaway "the" once
// the audio is used up). The runaway endings vary most from run to run (the
// file before this one: 9-10 and 19-20), so their limits leave more room.
// The earlier files' figures are in tools/train/README.md. The aims are
// lower: 0.15 for the accents, 0.20 for long speech, nothing
// repeated (the todo below).
const ROAD_LIMITS = {
  'accents': { 'one-shot': 0.47, 'streaming': 0.38, repeat: 5 },
  'two sentences': { 'one-shot': 0.24, 'streaming': 0.21, repeat: 4 },
  '15 s in one breath': { 'one-shot': 0.42, 'streaming': 0.38, repeat: 15 },
  'three minutes': { 'one-shot': 0.75, repeat: 30 },
};
// Parakeet-TDT, the same margins. Measured (one-shot / streaming, longest
// repeat): accents 0.484-0.495 / 0.495-0.516, 2; two sentences 0.353 / 0.235, 1; 15 s in
// one breath 0.433-0.544 / 0.378-0.400, 2 (runs on 2-15 CPUs; the file before its road fine-tune, which knew
// only its own words: 0.692 / 0.714, 0.765 / 0.735, 0.833 / 0.756).
const PARAKEET_ROAD_LIMITS = {
  'accents': { 'one-shot': 0.6, 'streaming': 0.6, repeat: 4 },
  'two sentences': { 'one-shot': 0.5, 'streaming': 0.39, repeat: 4 },
  '15 s in one breath': { 'one-shot': 0.65, 'streaming': 0.5, repeat: 5 },
};
const AIMS = { 'accents': 0.15, 'two sentences': 0.2, '15 s in one breath': 0.2, 'three minutes': 0.2 };

// Parakeet-TDT hears the same dictations but the three minutes (kept to the
// default recogniser, to keep the test short).
const ROAD_LIMITS_OF = { 'Qwen3-ASR': ROAD_LIMITS, 'Parakeet-TDT': PARAKEET_ROAD_LIMITS };
const ROAD_MODELS = MODELS.map((m) => ({ ...m, limits: ROAD_LIMITS_OF[m.name] }));

test('the recognisers write down held-out accents, speeds and long dictations that the road hands them', async (t) => {
  for (const m of ROAD_MODELS) {
    assert.ok(fs.existsSync(m.file), `${m.file} is part of the tree or built with the project`);
    process.env[m.env] = m.file;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'recognisers-road-'));
  addon.initialize({ logLevel: 'error' });
  const missed = [];
  const over = [];
  try {
    for (const g of ROAD) {
      const wavs = g.cases.map(([voice, speed, say], i) => render(dir, `road-${g.name.replace(/\W/g, '')}-${i}`, voice, say, speed));
      for (const m of ROAD_MODELS.filter((m) => m.limits[g.name])) {
        for (const mode of g.modes) {
          let errors = 0;
          let total = 0;
          let repeat = 0;
          let refRepeat = 1;
          const heard = [];
          for (let i = 0; i < g.cases.length; i++) {
            const [voice, speed, say, words] = g.cases[i];
            const ref = words ?? say;
            const text = await dictate(`road-${m.localModel ?? 'q3'}-${g.name.replace(/\W/g, '')}-${mode}-${i}`, wavs[i],
              m.localModel, mode === 'streaming');
            errors += wordErrors(ref, text);
            total += ref.split(' ').length;
            repeat = Math.max(repeat, longestRepeat(text));
            refRepeat = Math.max(refRepeat, longestRepeat(ref));
            heard.push(`${voice} ${speed}/min: "${ref.length > 120 ? `${ref.slice(0, 120)}...` : ref}" -> "${text.length > 400 ? `${text.slice(0, 400)}...` : text}"`);
          }
          const wer = errors / total;
          const line = `${m.name} ${g.name} ${mode}: ${errors} of ${total} words wrong (${(100 * wer).toFixed(1)} %), longest repeat ${repeat}`;
          t.diagnostic(`${line}\n${heard.join('\n')}`);
          if (wer > m.limits[g.name][mode] || repeat > m.limits[g.name].repeat) over.push(`${line}\n${heard.join('\n')}`);
          if (wer > AIMS[g.name] || repeat > refRepeat) missed.push(line);
        }
      }
    }
  } finally {
    addon.shutdown();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  assert.deepEqual(over, [], 'above the limits of the committed files');
  await t.test('the aims: 15 % on held-out accents, 20 % on long speech, nothing repeated', {
    todo: 'the small recognisers do not reach them yet (figures in tools/train/README.md)',
  }, () => assert.deepEqual(missed, []));
});
