// A scripted conversation for the meeting job and its test: two remote
// espeak-ng voices take turns on the system audio and one local voice
// answers into the microphone, each turn a sentence of the small
// recogniser's vocabulary. It renders one program file per track (so a
// turn's place in the file is its time), and scores a meeting's transcripts
// against the script word by word: word error per track, and the share of
// recognised words under the right speaker.
import { spawnSync } from 'node:child_process';
import path from 'node:path';

import { readMono, soundSpan } from './audio-check.mjs';

export const RATE = 16000;

// Voice: espeak-ng voice, words per minute, pitch.
export const VOICES = {
  'remote A': { track: 'system', voice: 'en-us+m3', speed: 165, pitch: 35 },
  'remote B': { track: 'system', voice: 'en-gb+f2', speed: 155, pitch: 70 },
  local: { track: 'microphone', voice: 'en-us+m7', speed: 160, pitch: 50 },
};

// Sentences of the recogniser's closed vocabulary that its training never rendered.
export const SENTENCES = [
  'the small boy saw a big black dog near the river',
  'my mother will bring the food home before night',
  'we need more water for the long walk',
  'the children play music in the school room',
  'she told me a story about the king and his horse',
  'open the door and let the cold air in',
  'my father found an old book under the table',
  'the ship came back to the island in the morning',
  'they want to build a white house near the mountain',
  'it was a warm day and the sun was high',
  'he gave the girl a long letter',
  'the bird will sing when the rain is over',
  'our town has a large green field',
  'we think the test was hard but good',
  'put the blue box on the top of the car',
  'the man ran fast to stop the fire',
  'listen to the wind in the tree',
  'every family has a story to tell',
  'the dark moon was over the deep ocean',
];

// Who speaks in turn: the remote side twice, then the microphone answers.
const ORDER = ['remote A', 'remote B', 'local', 'remote B', 'remote A', 'local'];

function run(cmd, args, input) {
  const r = spawnSync(cmd, args, { input, maxBuffer: 1 << 30 });
  if (r.status !== 0) throw new Error(`${cmd} failed: ${r.stderr}`);
  return r.stdout;
}

function writeWav(file, samples) {
  const buf = Buffer.alloc(samples.length * 2);
  for (let i = 0; i < samples.length; i++) buf.writeInt16LE(Math.round(Math.max(-1, Math.min(1, samples[i])) * 32767), 2 * i);
  run('sox', ['-t', 'raw', '-r', String(RATE), '-e', 'signed', '-b', '16', '-c', '1', '-', file], buf);
}

// The system program as a laptop's microphone hears it from the laptop's
// own speakers: `delayMs` late, `gain` of the level, with a decaying tail of
// reflections (50 ms at a third of the level, seeded).
function speakerEcho(system, { delayMs, gain }) {
  const delay = Math.round((delayMs / 1000) * RATE);
  const taps = [[delay, 1]];
  let seed = 7;
  for (let k = 1; k < 800; k += 8) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    taps.push([delay + k, (seed / 2147483648 - 0.5) * 0.66 * Math.exp(-k / 200)]);
  }
  const out = new Float32Array(system.length);
  for (const [at, w] of taps)
    for (let i = at; i < system.length; i++) out[i] += gain * w * system[i - at];
  return out;
}

// Renders the conversation into `dir`: { turns, programs: { system, microphone } }.
// Each turn: { speaker, track, text, start, end } (seconds in its track's
// program, the span of its sound). Turns follow each other with `gap`
// seconds of silence from `lead` on, until `seconds` are filled. With
// `echo` ({ delayMs, gain }) the microphone also hears the system program
// through the speakers.
export function renderConversation(dir, { seconds = 60, lead = 1.5, gap = 2.0, echo = null } = {}) {
  const total = Math.round(seconds * RATE);
  const programs = { system: new Float32Array(total), microphone: new Float32Array(total) };
  const turns = [];
  let at = Math.round(lead * RATE);
  for (let k = 0; ; k++) {
    const speaker = ORDER[k % ORDER.length];
    const v = VOICES[speaker];
    const text = SENTENCES[k % SENTENCES.length];
    const file = path.join(dir, `turn-${k}.wav`);
    run('espeak-ng', ['-v', v.voice, '-s', String(v.speed), '-p', String(v.pitch), '-w', file, text]);
    const pcm = readMono(file, RATE);
    const span = soundSpan(pcm);
    const sound = pcm.subarray(span.first, span.last + 1);
    if (at + sound.length > total - RATE) break;
    programs[v.track].set(sound.map((x) => x * 0.7), at);
    turns.push({ speaker, track: v.track, text, start: at / RATE, end: (at + sound.length) / RATE });
    at += sound.length + Math.round(gap * RATE);
  }
  if (echo) {
    const heard = speakerEcho(programs.system, echo);
    for (let i = 0; i < total; i++) programs.microphone[i] += heard[i];
  }
  const files = {};
  for (const track of ['system', 'microphone']) {
    files[track] = path.join(dir, `${track}-program.wav`);
    writeWav(files[track], programs[track]);
  }
  return { turns, programs: files, samples: programs };
}

const words = (text) => text.toLowerCase().replace(/[^a-z' ]+/g, ' ').split(/\s+/).filter(Boolean);

// Aligns the recognised words to the script's words by edit distance:
// { errors, pairs: [[hypIndex, refIndex], ...] } for every matched or
// substituted word (insertions and deletions pair with nothing).
function align(ref, hyp) {
  const n = ref.length, m = hyp.length;
  const d = Array.from({ length: n + 1 }, (_, i) => {
    const row = new Uint32Array(m + 1);
    row[0] = i;
    return row;
  });
  for (let j = 0; j <= m; j++) d[0][j] = j;
  for (let i = 1; i <= n; i++)
    for (let j = 1; j <= m; j++)
      d[i][j] = Math.min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (ref[i - 1] === hyp[j - 1] ? 0 : 1));
  const pairs = [];
  for (let i = n, j = m; i > 0 || j > 0;) {
    if (i > 0 && j > 0 && d[i][j] === d[i - 1][j - 1] + (ref[i - 1] === hyp[j - 1] ? 0 : 1)) {
      pairs.push([j - 1, i - 1]);
      i--, j--;
    } else if (i > 0 && d[i][j] === d[i - 1][j] + 1) {
      i--;
    } else {
      j--;
    }
  }
  return { errors: d[n][m], pairs: pairs.reverse() };
}

// The speaker mapping (label -> script speaker, one label per speaker) that
// gives the most words the right speaker.
function bestMapping(counts, labels, speakers) {
  let best = { right: -1, map: {} };
  const walk = (i, used, map, right) => {
    if (i === labels.length) {
      if (right > best.right) best = { right, map: { ...map } };
      return;
    }
    walk(i + 1, used, map, right);
    for (const s of speakers) {
      if (used.has(s)) continue;
      used.add(s);
      map[labels[i]] = s;
      walk(i + 1, used, map, right + (counts[labels[i]]?.[s] ?? 0));
      delete map[labels[i]];
      used.delete(s);
    }
  };
  walk(0, new Set(), {}, 0);
  return best.map;
}

// Scores utterances ({ track, text, start, end, speaker }) against the
// turns. Per track, the recognised words in time order are aligned to the
// script's words in order (edit distance); the word error is that
// distance over the script's word count. Each recognised word paired with a
// script word (matched or substituted) carries its utterance's speaker
// label and has the speaker of the turn that script word belongs to; the
// labels are mapped one to one onto speakers so that the most words are
// right, and `attributed` is the share of paired words whose label maps to
// their turn's speaker (a turn under the wrong label counts wrong word by
// word, however the utterances were cut). Returns { [track]: { wer,
// attributed, words, mapping, utterances: [{ ..., truth, n }] } }, `truth`
// the speaker most of an utterance's paired words belong to.
export function scoreMeeting(turns, utterances) {
  const out = {};
  for (const track of ['system', 'microphone']) {
    const mine = turns.filter((t) => t.track === track).sort((a, b) => a.start - b.start);
    const hyps = utterances.filter((u) => u.track === track).sort((a, b) => a.start - b.start);
    const ref = mine.flatMap((t) => words(t.text).map((w) => ({ w, speaker: t.speaker })));
    const hyp = hyps.flatMap((u, k) => words(u.text).map((w) => ({ w, label: u.speaker, k })));
    const { errors, pairs } = align(ref.map((x) => x.w), hyp.map((x) => x.w));
    const counts = {};
    const per = hyps.map(() => ({}));
    for (const [h, r] of pairs) {
      const { label, k } = hyp[h];
      const who = ref[r].speaker;
      per[k][who] = (per[k][who] ?? 0) + 1;
      if (!label) continue;
      counts[label] ??= {};
      counts[label][who] = (counts[label][who] ?? 0) + 1;
    }
    const labels = Object.keys(counts);
    const speakers = [...new Set(mine.map((t) => t.speaker))];
    const mapping = bestMapping(counts, labels, speakers);
    const right = pairs.filter(([h, r]) => hyp[h].label && mapping[hyp[h].label] === ref[r].speaker).length;
    const marked = hyps.map((u, k) => {
      const most = Object.entries(per[k]).sort((a, b) => b[1] - a[1])[0];
      return { ...u, truth: most ? most[0] : null, n: words(u.text).length };
    });
    out[track] = {
      wer: ref.length ? errors / ref.length : 0,
      attributed: pairs.length ? right / pairs.length : 0,
      words: pairs.length,
      mapping,
      utterances: marked,
    };
  }
  return out;
}
