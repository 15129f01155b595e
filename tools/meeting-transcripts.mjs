// The transcripts of a meeting as the addon's workflow snapshots carry
// them, and the small models the jobs and tests use when none is named.
import fs from 'node:fs';
import path from 'node:path';

// Names the committed small models (tools/train) in the environment unless a
// model or a registry is named there already. Returns what it printed about.
export function useSmallModels(root) {
  const lines = [];
  if (process.env.KAVLO_MODEL_REGISTRY_PATH) return lines;
  for (const [env, file, what] of [
    ['KAVLO_QWEN3_ASR_MODEL_PATH', 'qwen3-asr-small.gguf', 'recogniser'],
    ['KAVLO_SORTFORMER_MODEL_PATH', 'sortformer-small.gguf', 'diarizer'],
  ]) {
    const model = path.join(root, 'models', file);
    if (process.env[env] || !fs.existsSync(model)) continue;
    process.env[env] = model;
    lines.push(`${what}: ${model} (small model trained on espeak-ng speech, not production weights)`);
  }
  return lines;
}

const trackName = (t) => String(t ?? '').toLowerCase();

// Collects the utterances of the meeting snapshots: each transcript by its
// id, the latest version kept. `take(snapshot)` returns the utterances that
// became final with it; `all()` every final one in time order.
export function meetingUtterances() {
  const byId = new Map();
  const take = (snap) => {
    const m = snap?.meeting_state;
    const list = m?.state?.transcripts ?? m?.transcripts ?? [];
    const fresh = [];
    for (const t of list) {
      const u = { id: t.uuid, text: String(t.text ?? '').trim(), start: Number(t.start_time), end: Number(t.end_time),
        speaker: t.speaker ?? null, track: trackName(t.track), final: Boolean(t.is_final) };
      const before = byId.get(u.id);
      byId.set(u.id, u);
      if (u.final && u.text && !(before?.final && before.text === u.text && before.speaker === u.speaker)) fresh.push(u);
    }
    return fresh;
  };
  const all = () => [...byId.values()].filter((u) => u.final && u.text).sort((a, b) => a.start - b.start);
  return { take, all };
}

export const formatUtterance = (u) =>
  `${u.track.padEnd(10)} ${String(u.speaker ?? '-').padEnd(6)} ${u.start.toFixed(2).padStart(6)}-${u.end.toFixed(2).padStart(6)} s  ${u.text}`;
