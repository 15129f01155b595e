// The meeting main job: starts a private sound server, records a meeting
// from it with libkavlo_desktop while espeak-ng speech plays as the remote
// side (into the default sink) and as the microphone (into the virtual
// microphone), prints the events and transcripts as they arrive, stops the
// session, prints the checkpoint, and measures how well each checkpoint
// track holds what was played (correlation, position drift); then stops
// the server.
//
//   node tools/meeting-job.mjs [--seconds N] [--backend local|server] [--out DIR]
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { performance } from 'node:perf_hooks';

import { locate, readMono, readStereoFlac } from './audio-check.mjs';
import { eventPrinter, loadAddon, show, speak, takeOption, takeOutDir } from './job-common.mjs';
import { startSoundServer } from './sound-server.mjs';

const args = process.argv.slice(2);
const seconds = Math.max(12, Number(takeOption(args, '--seconds', '20')));
const backend = takeOption(args, '--backend', null);
const outDir = takeOutDir(args, 'kavlo-meeting-');

const remoteWav = path.join(outDir, 'remote.wav');
const micWav = path.join(outDir, 'mic.wav');
speak(remoteWav, 'Good morning everyone, this is the remote side of the meeting speaking.');
speak(micWav, 'And this is the local microphone answering the remote side.');
const wavSeconds = (file) => Number(spawnSync('soxi', ['-D', file], { encoding: 'utf8' }).stdout);

const server = await startSoundServer();
console.log('sound server:', server.env.PULSE_SERVER, 'pid', server.pid);
Object.assign(process.env, server.env);
const kavlo = loadAddon();

const printEvents = eventPrinter({
  label: 'meeting',
  summary: (snap) => {
    const m = snap.meeting_state;
    return { recorder: snap.recorder_session?.recorder_state, status: m?.status,
      transcripts: m?.state?.transcripts ?? m?.transcripts, error: m?.error };
  },
});

let status = 0;
try {
  kavlo.initialize({ logLevel: process.env.KAVLO_LOG_LEVEL || 'warn', enableMeetingAnalysis: false });
  console.log('runtime info:', show(kavlo.get_runtime_info()));
  console.log('audio input devices:', show(kavlo.list_audio_devices()));
  const sessionId = `meeting-job-${Date.now()}`;
  const checkpoint = path.join(outDir, 'checkpoint');
  const asked = performance.now();
  const reply = await kavlo.start_session({
    session_id: sessionId, auth_context: { app_user_id: 'main-job' }, num_bands: 8, otel_carrier: {},
    meeting_config: backend ? { inference_backend: backend } : {}, checkpoint,
  });
  const t0 = performance.now();  // recording from here on
  console.log('started:', show(reply), `after ${((t0 - asked) / 1000).toFixed(2)} s`);

  // One player per side for the whole meeting, so that the sound's place
  // in each file is its time: the remote side speaks every 20 s from
  // 1.5 s on, the microphone answers after each.
  const period = 20;
  const sox = (argv) => {
    const r = spawnSync('sox', argv, { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`sox failed: ${r.stderr}`);
  };
  const program = (name, speech, lead) => {
    const file = path.join(outDir, `${name}-program.wav`);
    const segment = path.join(outDir, `${name}-segment.wav`);
    sox([speech, segment, 'pad', '0', String(period - wavSeconds(speech))]);
    const count = Math.max(1, Math.floor((seconds - 2 - lead) / period) + 1);
    sox([segment, file, ...(count > 1 ? ['repeat', String(count - 1)] : []), 'pad', String(lead), '0',
      'trim', '0', String(seconds - 1)]);
    fs.rmSync(segment);
    return Array.from({ length: count }, (_, k) => ({ file: speech, track: name === 'remote' ? 'system' : 'microphone',
      offset: lead + period * k, program: file }));
  };
  const remoteAt = program('remote', remoteWav, 1.5);
  const micAt = program('mic', micWav, 1.5 + wavSeconds(remoteWav) + 0.5);
  const plays = [...remoteAt, ...micAt];
  const players = [
    server.start('paplay', ['-d', 'speaker', remoteAt[0].program]).done,
    server.start('paplay', ['-d', 'mic_feed', micAt[0].program]).done,
  ];
  console.log(`playing ${remoteAt.length} remote turns into "speaker" and ${micAt.length} answers into "mic_feed"`);
  const end = t0 + seconds * 1000;
  while (performance.now() < end) printEvents(await kavlo.recv_event(Math.max(1, Math.round(end - performance.now()))));
  await Promise.all(players);
  const stopped = await kavlo.stop_session({ session_id: sessionId, reason: 'manual_stop', wait_for: 'checkpoint' })
    .catch((e) => e.message);
  console.log('stopped:', show(stopped));
  const drainUntil = Date.now() + 1500;
  while (Date.now() < drainUntil) printEvents(await kavlo.recv_event(100));

  console.log('checkpoint folder:', checkpoint, fs.existsSync(checkpoint) ? fs.readdirSync(checkpoint) : '(missing)');
  const flac = path.join(checkpoint, 'audio.flac');
  if (!fs.existsSync(flac)) throw new Error('no checkpoint audio');
  const { rate, left, right } = readStereoFlac(flac);
  console.log(`checkpoint audio: ${(left.length / rate).toFixed(2)} s at ${rate} Hz (microphone left, system right)`);
  const tracks = { microphone: left, system: right };
  const references = { [micWav]: readMono(micWav, rate), [remoteWav]: readMono(remoteWav, rate) };
  // Each turn found in its track, in order; its place against the first
  // turn's, less their distance in the played file, is the track's drift.
  const next = { microphone: 0, system: 0 };
  const found = plays.map((p) => {
    const { lag, r } = locate(tracks[p.track], references[p.file], { from: next[p.track] });
    if (lag >= 0) next[p.track] = lag + references[p.file].length;
    return { ...p, r, at: lag / rate };
  });
  for (const f of found)
    console.log(`${f.track}: ${path.basename(f.file)} at ${f.offset.toFixed(2)} s of its file, found at ` +
      `${f.at.toFixed(3)} s of the track, r = ${f.r.toFixed(4)}`);
  const drift = (a, b) => ((b.at - a.at) - (b.offset - a.offset)) * 1000;
  const sys = found.filter((f) => f.track === 'system');
  const mic = found.filter((f) => f.track === 'microphone');
  for (const [track, mine] of [['system', sys], ['microphone', mic]])
    if (mine.length > 1)
      console.log(`${track} track drift over ${(mine.at(-1).offset - mine[0].offset).toFixed(0)} s: ` +
        `${drift(mine[0], mine.at(-1)).toFixed(2)} ms`);
  if (sys.length > 1 && mic.length > 1)
    console.log(`microphone against system audio: ${(drift(mic[0], mic.at(-1)) - drift(sys[0], sys.at(-1))).toFixed(2)} ms ` +
      `over the meeting (first turns ${((mic[0].at - sys[0].at - (mic[0].offset - sys[0].offset)) * 1000).toFixed(1)} ms apart ` +
      'beyond the files\' own distance, which includes the two players\' start)');
  if (found.some((f) => !(f.r >= 0.9))) status = 1;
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
