// The meeting main job: starts a private sound server, records a meeting
// from it with libkavlo_desktop while a scripted conversation plays (two
// remote espeak-ng voices into the default sink, the system audio, and one
// local voice into the virtual microphone), prints each utterance of the
// transcript as it arrives and all of them at the end (per track, with its
// speaker label and times; while recording, how long after its end each
// utterance arrived), stops the session, prints the checkpoint, and
// measures how well each checkpoint track holds what was played
// (correlation, position drift), then each track's word error and the
// share of its words under the right speaker; then stops the server. It
// fails when no transcript came.
//
// The on-device route is the default; with no model named it uses the small
// models trained on espeak-ng speech in tools/train (models/*.gguf), which
// know a closed vocabulary of English words and synthetic voices only.
//
//   node tools/meeting-job.mjs [--seconds N] [--backend local|server] [--out DIR]
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

import { locate, readMono, readStereoFlac } from './audio-check.mjs';
import { RATE, renderConversation, scoreMeeting } from './conversation.mjs';
import { eventPrinter, loadAddon, show, takeOption, takeOutDir } from './job-common.mjs';
import { startSoundServer } from './sound-server.mjs';
import { formatUtterance, meetingUtterances, useSmallModels } from './meeting-transcripts.mjs';

const args = process.argv.slice(2);
const seconds = Math.max(12, Number(takeOption(args, '--seconds', '60')));
const backend = takeOption(args, '--backend', 'local');
const outDir = takeOutDir(args, 'kavlo-meeting-');
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
if (backend === 'local') for (const line of useSmallModels(root)) console.log(line);

const { turns, programs, samples } = renderConversation(outDir, { seconds: seconds - 1 });
console.log(`conversation: ${turns.length} turns in ${seconds - 1} s`);
for (const t of turns)
  console.log(`  ${t.track.padEnd(10)} ${t.speaker.padEnd(8)} ${t.start.toFixed(2).padStart(6)}-${t.end.toFixed(2).padStart(6)} s  ${t.text}`);

const server = await startSoundServer();
console.log('sound server:', server.env.PULSE_SERVER, 'pid', server.pid);
Object.assign(process.env, server.env);
const kavlo = loadAddon();

const utterances = meetingUtterances();
let t0 = null;  // when the recording started (performance.now())
let stoppedAt = null;  // seconds into the recording when the stop was asked
const delays = [];  // seconds from each utterance's end to its arrival, before the stop
let sessionId = null;
let seen = false;
let routeError = null;
let ended = false;
const printEvents = eventPrinter({
  label: 'meeting',
  summary: (snap) => {
    for (const u of utterances.take(snap)) {
      const at = t0 === null ? 0 : (performance.now() - t0) / 1000;
      const live = stoppedAt === null;
      if (live) delays.push(at - u.end);
      console.log('utterance:', formatUtterance(u),
        live ? `  (arrived ${(at - u.end).toFixed(2)} s after its end)` : '  (finalised after the stop)');
    }
    const m = snap.meeting_state;
    if (m?.error) routeError = m.error;
    return { recorder: snap.recorder_session?.recorder_state, status: m?.status, error: m?.error };
  },
  onEvent: (kind, ev) => {
    if (kind !== 'state' || !sessionId) return;
    const present = Object.keys(ev.state.sessions).includes(sessionId);
    seen ||= present;
    ended ||= seen && !present;
  },
});

let status = 0;
try {
  kavlo.initialize({ logLevel: process.env.KAVLO_LOG_LEVEL || 'warn', enableMeetingAnalysis: false });
  console.log('runtime info:', show(kavlo.get_runtime_info()));
  console.log('audio input devices:', show(kavlo.list_audio_devices()));
  sessionId = `meeting-job-${Date.now()}`;
  const checkpoint = path.join(outDir, 'checkpoint');
  const asked = performance.now();
  const reply = await kavlo.start_session({
    session_id: sessionId, auth_context: { app_user_id: 'main-job' }, num_bands: 8, otel_carrier: {},
    meeting_config: { inference_backend: backend }, checkpoint,
  });
  t0 = performance.now();  // recording from here on
  console.log('started:', show(reply), `after ${((t0 - asked) / 1000).toFixed(2)} s`);

  // One player per side for the whole meeting, so that the sound's place
  // in each file is its time.
  const players = [
    server.start('paplay', ['-d', 'speaker', programs.system]).done,
    server.start('paplay', ['-d', 'mic_feed', programs.microphone]).done,
  ];
  console.log(`playing the system track into "speaker" and the microphone track into "mic_feed" (${backend} route)`);
  const end = t0 + seconds * 1000;
  while (performance.now() < end) printEvents(await kavlo.recv_event(Math.max(1, Math.round(end - performance.now()))));
  await Promise.all(players);
  stoppedAt = (performance.now() - t0) / 1000;
  const stopped = await kavlo.stop_session({ session_id: sessionId, reason: 'manual_stop', wait_for: 'checkpoint' })
    .catch((e) => e.message);
  console.log('stopped:', show(stopped));
  // Utterances still being finalised arrive after the stop, until the
  // session leaves the state.
  const drainUntil = Date.now() + 120000;
  while (Date.now() < drainUntil && !ended) printEvents(await kavlo.recv_event(100));
  if (!ended) console.log('the session was still finishing after 120 s');

  const said = utterances.all();
  console.log(`transcript (${said.length} utterances):`);
  for (const track of ['system', 'microphone'])
    for (const u of said.filter((x) => x.track === track)) console.log('  ' + formatUtterance(u));
  if (delays.length) {
    const sorted = [...delays].sort((a, b) => a - b);
    console.log(`arrival after each utterance's end, ${delays.length} utterances before the stop: ` +
      `median ${sorted[Math.floor(sorted.length / 2)].toFixed(2)} s, longest ${sorted.at(-1).toFixed(2)} s`);
  }
  if (!said.length) {
    console.error(`meeting job failed: no transcript came from the ${backend} route` +
      (routeError ? ` (its error: ${routeError})` : ''));
    status = 1;
  }

  console.log('checkpoint folder:', checkpoint, fs.existsSync(checkpoint) ? fs.readdirSync(checkpoint) : '(missing)');
  const flac = path.join(checkpoint, 'audio.flac');
  if (!fs.existsSync(flac)) throw new Error('no checkpoint audio');
  const { rate, left, right } = readStereoFlac(flac);
  console.log(`checkpoint audio: ${(left.length / rate).toFixed(2)} s at ${rate} Hz (microphone left, system right)`);
  const tracks = { microphone: left, system: right };
  // Each turn found in its track, in order; its place against the first
  // turn's, less their distance in the played file, is the track's drift.
  const next = { microphone: 0, system: 0 };
  const found = turns.map((t) => {
    const reference = samples[t.track].subarray(Math.round(t.start * RATE), Math.round(t.end * RATE));
    const { lag, r } = locate(tracks[t.track], reference, { from: next[t.track] });
    if (lag >= 0) next[t.track] = lag + reference.length;
    return { ...t, r, at: lag / rate };
  });
  for (const f of found)
    console.log(`${f.track}: ${f.speaker} at ${f.start.toFixed(2)} s of its file, found at ` +
      `${f.at.toFixed(3)} s of the track, r = ${f.r.toFixed(4)}`);
  const drift = (a, b) => ((b.at - a.at) - (b.start - a.start)) * 1000;
  const sys = found.filter((f) => f.track === 'system');
  const mic = found.filter((f) => f.track === 'microphone');
  for (const [track, mine] of [['system', sys], ['microphone', mic]])
    if (mine.length > 1)
      console.log(`${track} track drift over ${(mine.at(-1).start - mine[0].start).toFixed(0)} s: ` +
        `${drift(mine[0], mine.at(-1)).toFixed(2)} ms`);
  if (sys.length > 1 && mic.length > 1)
    console.log(`microphone against system audio: ${(drift(mic[0], mic.at(-1)) - drift(sys[0], sys.at(-1))).toFixed(2)} ms ` +
      `over the meeting (first turns ${((mic[0].at - sys[0].at - (mic[0].start - sys[0].start)) * 1000).toFixed(1)} ms apart ` +
      'beyond the files\' own distance, which includes the two players\' start)');
  if (found.some((f) => !(f.r >= 0.9))) {
    console.error('meeting job failed: a turn was not found in its track (r < 0.9)');
    status = 1;
  }

  if (said.length) {
    // Each recognised word is aligned to the script's words of its track.
    const score = scoreMeeting(turns, said);
    for (const [track, s] of Object.entries(score))
      console.log(`${track}: word error ${(100 * s.wer).toFixed(1)} %, ${(100 * s.attributed).toFixed(1)} % of ` +
        `${s.words} words with the right speaker (labels: ${show(s.mapping)})`);
  }
} catch (e) {
  console.error('meeting job failed:', e.message ?? e);
  status = 1;
} finally {
  kavlo.shutdown();
  await server.stop();
  console.log('sound server stopped');
}
console.log('done');
process.exit(status);
