// Starts the real VantroAIHelper and drives it the way the front end does:
// JSON lines on its standard input and output. The session around it (key
// events, focused elements, pasteboard, frontmost application, secure
// input, the clock) is scripted through the test build's control channel on
// file descriptor 3.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.KAVLO_BUILD_DIR ?? path.resolve(here, '../../../build');
// The test twin, which has the control channel; the deliverable has none.
export const helperBinary = path.join(buildDir, 'test-out', 'VantroAIHelper');
export const deliverableHelperBinary = path.join(buildDir, 'out', 'VantroAIHelper');

export const KEY_DOWN = 10;
export const KEY_UP = 11;
export const FLAGS_CHANGED = 12;
export const CMD = 0x100000;
export const CTRL = 0x40000;
export const FN = 0x800000;

export const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
export const unb64 = (text) => Buffer.from(text, 'base64').toString('utf8');

const DEFAULT_TIMEOUT_MS = 5000;

export class Helper {
  // setup: [[op, fields], ...] applied before start-up.
  static async start({ setup = [], manualClock = false, env = {}, waitReady = true } = {}) {
    const h = new Helper(env);
    for (const [op, fields] of setup) await h.control(op, fields);
    await h.control('start', { manualClock });
    if (waitReady) await h.waitFor((l) => l.event === 'physical_state' && l.payload.source === 'modifierResync');
    return h;
  }

  constructor(env) {
    this.lines = [];
    this.stderr = '';
    this.nextRequest = 1;
    this.nextControl = 1;
    this.pendingControl = new Map();
    this.waiters = new Set();
    this.child = spawn(helperBinary, [], {
      stdio: ['pipe', 'pipe', 'pipe', 'pipe'],
      env: { ...process.env, VANTRO_HELPER_TEST_FD: '3', VANTRO_FN_DEBUG: '', ...env },
    });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        for (const { reject } of this.pendingControl.values()) reject(new Error(`helper exited (${code}, ${signal})`));
        this.pendingControl.clear();
        resolve({ code, signal });
      });
    });
    this.stdoutTail = '';
    this.child.stdout.on('data', (chunk) => {
      this.stdoutTail += chunk.toString('utf8');
      let lf;
      while ((lf = this.stdoutTail.indexOf('\n')) >= 0) {
        const text = this.stdoutTail.slice(0, lf);
        this.stdoutTail = this.stdoutTail.slice(lf + 1);
        let value;
        try {
          value = JSON.parse(text);
        } catch {
          value = { unparsable: text };
        }
        value.__raw = text;
        this.lines.push(value);
      }
      this.#wake();
    });
    this.child.stderr.on('data', (chunk) => {
      this.stderr += chunk.toString('utf8');
      this.#wake();
    });
    this.controlTail = '';
    const channel = this.child.stdio[3];
    channel.on('data', (chunk) => {
      this.controlTail += chunk.toString('utf8');
      let lf;
      while ((lf = this.controlTail.indexOf('\n')) >= 0) {
        const reply = JSON.parse(this.controlTail.slice(0, lf));
        this.controlTail = this.controlTail.slice(lf + 1);
        const pending = this.pendingControl.get(reply.id);
        if (pending) {
          this.pendingControl.delete(reply.id);
          pending.resolve(reply);
        }
      }
    });
    channel.on('error', () => {});
    this.child.stdin.on('error', () => {});
  }

  #wake() {
    for (const w of [...this.waiters]) w();
  }

  // Scripts the session. Resolves once the reply and every standard-output
  // line queued before it have arrived.
  async control(op, fields = {}) {
    const id = this.nextControl++;
    const reply = await withDeadline(
      new Promise((resolve, reject) => {
        this.pendingControl.set(id, { resolve, reject });
        this.child.stdio[3].write(JSON.stringify({ id, op, ...fields }) + '\n');
      }),
      `control ${op}`,
    );
    if (!reply.ok) throw new Error(`control ${op} failed: ${reply.error}`);
    await this.waitUntil(() => this.lines.length >= reply.stdoutLines, `stdout line ${reply.stdoutLines}`);
    return reply;
  }

  key(type, keyCode, flags = 0, extra = {}) {
    return this.control('key_event', { type, keyCode, flags, ...extra });
  }

  write(text) {
    this.child.stdin.write(text);
  }

  send(command, payload, requestId = `r${this.nextRequest++}`) {
    const envelope = { kind: 'command', command, requestId };
    if (payload !== undefined) envelope.payload = payload;
    this.write(JSON.stringify(envelope) + '\n');
    return requestId;
  }

  response(requestId, opts) {
    return this.waitFor((l) => l.kind === 'response' && l.requestId === requestId, opts);
  }

  async request(command, payload, opts) {
    return this.response(this.send(command, payload), opts);
  }

  // The first stdout line at or after `from` that matches.
  async waitFor(pred, { from = 0, timeout = DEFAULT_TIMEOUT_MS } = {}) {
    let found;
    await this.waitUntil(
      () => {
        found = this.lines.slice(from).find(pred);
        return found !== undefined;
      },
      'a matching stdout line',
      timeout,
    );
    return found;
  }

  waitUntil(cond, what, timeout = DEFAULT_TIMEOUT_MS) {
    if (cond()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const check = () => {
        if (cond()) {
          done();
          resolve();
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`timed out waiting for ${what}; stdout: ${this.lines.map((l) => l.__raw).join('\n')}`));
      }, timeout);
      const done = () => {
        clearTimeout(timer);
        this.waiters.delete(check);
      };
      this.waiters.add(check);
    });
  }

  // Main-queue barrier: every command sent so far has reached the main
  // queue and everything the main thread queued before it is in. Standard
  // input and the control channel are read by different threads, so a reply
  // from the reader thread first shows that the earlier commands were read.
  async sync() {
    if (this.child.stdin.writable) await this.request('get_frontmost_bundle_id');
    return this.control('sync');
  }

  events(name, from = 0) {
    return this.lines.slice(from).filter((l) => l.kind === 'event' && l.event === name);
  }

  logs(name, from = 0) {
    return this.lines.slice(from).filter((l) => l.kind === 'log' && l.fields.kind === name);
  }

  // SIGTERM; the helper must end with status 0 (a crash or a sanitizer
  // report shows up here).
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    const result = await withDeadline(this.exited, 'helper exit');
    if (result.code !== 0) throw new Error(`helper exited with ${result.code}/${result.signal}: ${this.stderr}`);
    return result;
  }
}

export function withDeadline(promise, what, ms = DEFAULT_TIMEOUT_MS) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A pasteboard entry with raw bytes given as text.
export const dataEntry = (type, text) => ({ type, data: b64(text) });
