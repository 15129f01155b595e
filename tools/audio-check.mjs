// Reading and comparing recorded audio for the meeting job and its test:
// FLAC and reference files decoded with flac and sox, and what was played
// found again in a recorded track.
import { spawnSync } from 'node:child_process';

function run(cmd, args) {
  const r = spawnSync(cmd, args, { maxBuffer: 1 << 30 });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout;
}

function int16ToFloat(buf) {
  const n = Math.floor(buf.length / 2);
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) out[i] = buf.readInt16LE(2 * i) / 32768;
  return out;
}

// A stereo FLAC file as { rate, left, right } (float samples).
export function readStereoFlac(file) {
  const rate = Number(String(run('metaflac', ['--show-sample-rate', file])).trim());
  const raw = run('flac', ['-d', '-c', '-s', '--force-raw-format', '--endian=little', '--sign=signed', file]);
  const all = int16ToFloat(raw);
  const left = new Float32Array(all.length / 2);
  const right = new Float32Array(all.length / 2);
  for (let i = 0; i < left.length; i++) {
    left[i] = all[2 * i];
    right[i] = all[2 * i + 1];
  }
  return { rate, left, right };
}

// Any audio file sox reads, as mono float samples at `rate`.
export function readMono(file, rate) {
  return int16ToFloat(run('sox', [file, '-t', 'raw', '-r', String(rate), '-e', 'signed', '-b', '16', '-c', '1', '-']));
}

// The first and last sample louder than `level` (-1 when none is).
export function soundSpan(samples, level = 0.01) {
  let first = -1;
  let last = -1;
  for (let i = 0; i < samples.length; i++) {
    if (Math.abs(samples[i]) >= level) {
      if (first < 0) first = i;
      last = i;
    }
  }
  return { first, last };
}

// The normalised correlation of `reference` with `track` at `lag`.
function correlation(track, reference, lag, yy) {
  let xy = 0;
  let xx = 0;
  for (let i = 0; i < reference.length; i++) {
    const x = track[lag + i];
    xy += x * reference[i];
    xx += x * x;
  }
  return xx > 0 ? xy / Math.sqrt(xx * yy) : 0;
}

// Mean absolute level per block of `n` samples.
function envelope(samples, n) {
  const out = new Float64Array(Math.floor(samples.length / n));
  for (let b = 0; b < out.length; b++) {
    let sum = 0;
    for (let i = b * n; i < (b + 1) * n; i++) sum += Math.abs(samples[i]);
    out[b] = sum / n;
  }
  return out;
}

// The block lags (from `fromBlock` on) at which the reference's envelope
// fits the track's best: the `count` best, apart from each other.
function envelopeLags(track, reference, n, fromBlock, count) {
  const t = envelope(track, n);
  const r = envelope(reference, n);
  let mean = 0;
  for (const v of r) mean += v;
  mean /= r.length || 1;
  const scored = [];
  for (let lag = fromBlock; lag + r.length <= t.length; lag++) {
    let tm = 0;
    for (let i = 0; i < r.length; i++) tm += t[lag + i];
    tm /= r.length;
    let xy = 0;
    let xx = 0;
    for (let i = 0; i < r.length; i++) {
      const x = t[lag + i] - tm;
      xy += x * (r[i] - mean);
      xx += x * x;
    }
    scored.push({ lag, score: xx > 0 ? xy / Math.sqrt(xx) : -Infinity });
  }
  scored.sort((a, b) => b.score - a.score);
  const picked = [];
  for (const c of scored) {
    if (picked.length >= count) break;
    if (picked.every((p) => Math.abs(p - c.lag) > 4)) picked.push(c.lag);
  }
  return picked;
}

// Where `reference` sits in `track`: the lag with the highest normalised
// correlation among those within `search` samples of the one that lines up
// their first loud samples and those near where their level envelopes fit
// best (so that a click before the speech does not lead the search astray).
// `from` skips the track's start (to find a later occurrence). { lag, r }
// (r = 0 when the track is silent there).
export function locate(track, reference, { search = 800, from = 0 } = {}) {
  const t = from + soundSpan(track.subarray(from)).first;
  const s = soundSpan(reference).first;
  if (t < from || s < 0) return { lag: -1, r: 0 };
  let best = { lag: -1, r: 0 };
  let yy = 0;
  for (let i = 0; i < reference.length; i++) yy += reference[i] * reference[i];
  const tryRange = (lo, hi) => {
    for (let lag = Math.max(from, lo); lag <= hi; lag++) {
      if (lag + reference.length > track.length) break;
      const r = correlation(track, reference, lag, yy);
      if (r > best.r) best = { lag, r };
    }
  };
  tryRange(t - s - search, t - s + search);
  const block = 256;
  for (const lag of envelopeLags(track, reference, block, Math.ceil(from / block), 2))
    tryRange(lag * block - 1.5 * block, lag * block + 1.5 * block);
  return best;
}
