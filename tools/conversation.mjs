// A scripted conversation for the meeting job and its test: two remote
// espeak-ng voices take turns on the system audio and one local voice
// answers into the microphone, each turn a sentence of the small
// recogniser's vocabulary. It renders one program file per track (so a
// turn's place in the file is its time), and scores a meeting's transcripts
// against the script: word error per track, and the share of words whose
// utterance carries the right speaker.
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
const SENTENCES = [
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

// Renders the conversation into `dir`: { turns, programs: { system, microphone } }.
// Each turn: { speaker, track, text, start, end } (seconds in its track's
// program, the span of its sound). Turns follow each other with `gap`
// seconds of silence from `lead` on, until `seconds` are filled.
export function renderConversation(dir, { seconds = 60, lead = 1.5, gap = 2.0 } = {}) {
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
  const files = {};
  for (const track of ['system', 'microphone']) {
    files[track] = path.join(dir, `${track}-program.wav`);
    writeWav(files[track], programs[track]);
  }
  return { turns, programs: files, samples: programs };
}

const words = (text) => text.toLowerCase().replace(/[^a-z' ]+/g, ' ').split(/\s+/).filter(Boolean);

function editDistance(a, b) {
  let prev = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const cur = [i];
    for (let j = 1; j <= b.length; j++)
      cur[j] = Math.min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    prev = cur;
  }
  return prev[b.length];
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
// turns (times in the same clock, `shift` seconds added to the turns'):
// per track the word error against the turns' words in order, and the
// share of words whose utterance's speaker label maps to the speaker of
// the turn it overlaps most. Returns { [track]: { wer, attributed, words,
// mapping, utterances: [{ ..., truth }] } }.
export function scoreMeeting(turns, utterances, shift = { system: 0, microphone: 0 }) {
  const out = {};
  for (const track of ['system', 'microphone']) {
    const mine = turns.filter((t) => t.track === track);
    const hyps = utterances.filter((u) => u.track === track).sort((a, b) => a.start - b.start);
    const ref = mine.flatMap((t) => words(t.text));
    const hyp = hyps.flatMap((u) => words(u.text));
    const counts = {};
    const marked = hyps.map((u) => {
      let truth = null;
      let most = 0;
      for (const t of mine) {
        const o = Math.min(u.end, t.end + shift[track]) - Math.max(u.start, t.start + shift[track]);
        if (o > most) [most, truth] = [o, t.speaker];
      }
      const n = words(u.text).length;
      if (truth && u.speaker) {
        counts[u.speaker] ??= {};
        counts[u.speaker][truth] = (counts[u.speaker][truth] ?? 0) + n;
      }
      return { ...u, truth, n };
    });
    const labels = Object.keys(counts);
    const speakers = [...new Set(mine.map((t) => t.speaker))];
    const mapping = bestMapping(counts, labels, speakers);
    const total = marked.reduce((a, u) => a + u.n, 0);
    const right = marked.reduce((a, u) => a + (u.truth && mapping[u.speaker] === u.truth ? u.n : 0), 0);
    out[track] = {
      wer: ref.length ? editDistance(ref, hyp) / ref.length : 0,
      attributed: total ? right / total : 0,
      words: total,
      mapping,
      utterances: marked,
    };
  }
  return out;
}
