// A private PulseAudio server for the main job and the tests: `pulseaudio -n
// -F <test.pa>` in the foreground, its runtime directory, home and socket in
// a temporary folder, so that it never meets the user's own server. The
// script loads the native protocol on that socket, a null sink "speaker"
// (the default sink: what is played into it is the system audio), a null
// sink "mic_feed" whose monitor is remapped as the source "mic" (the default
// source: what is played into "mic_feed" is what the microphone hears), and
// two loopbacks of a silent source that keep both null sinks at a low
// latency, and a suspend/resume cycle of both sinks that starts them over at
// that latency (`plain: true` leaves the cycle out: a server as it comes up,
// whose latencies settle while the first streams run). `env` is the
// environment that points libpulse, ALSA's pulse plugin and pactl/paplay at
// the server; set it on process.env before the addon opens any audio device.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const SCRIPT = (socket, plain) => `
load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}
load-module module-null-sink sink_name=speaker rate=48000 sink_properties=device.description=Speaker
load-module module-null-sink sink_name=mic_feed rate=48000 sink_properties=device.description=MicFeed
load-module module-remap-source source_name=mic master=mic_feed.monitor rate=48000 source_properties=device.description=Microphone
load-module module-null-source source_name=quiet rate=48000
load-module module-loopback source=quiet sink=speaker latency_msec=20 source_dont_move=true sink_dont_move=true
load-module module-loopback source=quiet sink=mic_feed latency_msec=20 source_dont_move=true sink_dont_move=true
set-default-sink speaker
set-default-source mic
${plain ? '' : `suspend-sink speaker 1
suspend-sink speaker 0
suspend-sink mic_feed 1
suspend-sink mic_feed 0`}
`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts the server and waits until a client's context gets ready (up to
// `timeoutMs`). Throws with the server's log when it does not come up.
export async function startSoundServer({ timeoutMs = 10000, plain = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-pulse-'));
  const runtime = path.join(dir, 'runtime');
  const home = path.join(dir, 'home');
  fs.mkdirSync(runtime, { mode: 0o700 });
  fs.mkdirSync(home);
  const socket = path.join(dir, 'native');
  const script = path.join(dir, 'test.pa');
  const log = path.join(dir, 'pulse.log');
  fs.writeFileSync(script, SCRIPT(socket, plain));
  const env = { XDG_RUNTIME_DIR: runtime, HOME: home, PULSE_SERVER: `unix:${socket}` };
  const child = spawn('pulseaudio', ['-n', '-F', script, '--daemonize=no', '--exit-idle-time=-1', '--system=no',
    '--use-pid-file=no', `--log-target=file:${log}`], { env: { ...process.env, ...env }, stdio: 'ignore' });
  let exited = false;
  child.on('exit', () => { exited = true; });
  child.on('error', () => { exited = true; });
  const server = {
    dir, env, pid: child.pid,
    // Runs a pulse client tool (pactl, paplay, pacat) against the server.
    run(cmd, args, options = {}) {
      return spawnSync(cmd, args, { env: { ...process.env, ...env }, encoding: 'utf8', ...options });
    },
    // Starts one in the background; resolves its exit code when it ends.
    start(cmd, args) {
      const p = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: 'ignore' });
      p.done = new Promise((resolve) => p.on('exit', (code) => resolve(code)));
      return p;
    },
    // Records `source` as the server hands it out, a witness of what any
    // client of that source gets: a 16-bit mono WAV file at `rate`. stop()
    // ends the recording and resolves once the file is complete.
    record(source, file, rate) {
      const p = spawn('pacat', ['--record', '-d', source, '--file-format=wav', '--format=s16le', `--rate=${rate}`,
        '--channels=1', '--latency-msec=50', file], { env: { ...process.env, ...env }, stdio: 'ignore' });
      const done = new Promise((resolve) => p.on('exit', () => resolve()));
      return {
        async stop() {
          p.kill('SIGINT');
          await done;
        },
      };
    },
    // Stops the server by its pid and removes its folder.
    async stop() {
      if (!exited && child.pid) {
        try { process.kill(child.pid, 'SIGTERM'); } catch { /* already gone */ }
        for (let i = 0; i < 250 && !exited; i++) await sleep(20);
        if (!exited) try { process.kill(child.pid, 'SIGKILL'); } catch { /* already gone */ }
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline && !exited) {
    if (server.run('pactl', ['info']).status === 0) return server;
    await sleep(50);
  }
  const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '(no log)';
  await server.stop();
  throw new Error(`the sound server did not come up:\n${text}`);
}
