// Whatever the backend does, stop_session and shutdown() come back: a
// dictation and a meeting against a loopback gRPC server that never answers,
// refuses every token or drops every stream, and against a closed port.
// Each run is a child process (fixtures/backend_stop_child.mjs), so that a
// shutdown that never returns fails the test instead of hanging it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';

import { startServer } from './ostrel_server.mjs';

const CHILD = path.join(import.meta.dirname, 'fixtures', 'backend_stop_child.mjs');
const STALLING_CHILD = path.join(import.meta.dirname, 'fixtures', 'stalling_backend_child.mjs');
// Hang detection only: the runs take about a second to stop and shut down.
const STOP_LIMIT_MS = 5000;
const SHUTDOWN_LIMIT_MS = 5000;
const CHILD_LIMIT_MS = 60000;

// A backend that takes every connection, sends one empty HTTP/2 SETTINGS
// frame and never answers.
async function stallingPeer() {
  const sockets = new Set();
  const srv = net.createServer((s) => {
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
    s.write(Buffer.from([0, 0, 0, 4, 0, 0, 0, 0, 0]));
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${srv.address().port}`,
    stop: () => {
      for (const s of sockets) s.destroy();
      return new Promise((r) => srv.close(r));
    },
  };
}

// A port nothing listens on.
async function closedPort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

async function runChild(kind, url, env = {}, script = CHILD) {
  const child = spawn(process.execPath, [script, kind], {
    env: { ...process.env, OSTREL_RECONNECT_BACKOFF_MS: '20', OSTREL_PING_INTERVAL_MS: '300', ...env,
      KAVLO_TEST_URL: url },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '', stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), CHILD_LIMIT_MS);
  const code = await new Promise((r) => child.on('close', (c, sig) => r(sig ?? c)));
  clearTimeout(timer);
  const line = stdout.trim().split('\n').at(-1);
  assert.equal(code, 0, `child ${kind} ended with ${code} (hung?)\n${stdout}\n${stderr.slice(-3000)}`);
  return JSON.parse(line);
}

async function withBackend(args, fn) {
  if (!args) return fn(`http://127.0.0.1:${await closedPort()}`, null);
  const server = await startServer(args);
  try {
    return await fn(server.url, server);
  } finally {
    await server.stop();
  }
}

const BACKENDS = [
  ['never answers', ['--silent']],
  ['refuses every token', ['--refuse-tokens']],
  ['drops every stream', ['--drop-streams']],
  ['is unreachable', null],
];

test('stop_session and shutdown come back at once whatever the backend does', { concurrency: 3 }, async (t) => {
  const runs = [];
  for (const kind of ['dictation', 'meeting', 'replay']) {
    for (const [what, args] of BACKENDS) {
      if (kind === 'replay' && what !== 'is unreachable') continue;
      runs.push(t.test(`${kind}: the backend ${what}`, async () => {
        const r = await withBackend(args, (url) => runChild(kind, url));
        t.diagnostic(`${kind}, backend ${what}: stop_session ${r.stop_ms} ms, shutdown ${r.shutdown_ms} ms`);
        assert.ok(r.stop_ok, `stop_session failed: ${r.stop_error}`);
        assert.ok(r.stop_ms < STOP_LIMIT_MS, `stop_session took ${r.stop_ms} ms`);
        assert.ok(r.shutdown_ms < SHUTDOWN_LIMIT_MS, `shutdown took ${r.shutdown_ms} ms`);
      }));
    }
  }
  await Promise.all(runs);
});

test('a backend that never answers Ping does not stall the stream', { concurrency: 2 }, async (t) => {
  const dictation = t.test('dictation: every chunk reaches the service and the dictation completes', async () => {
    await withBackend(['--dictation', '--hang', 'Ping'], async (url, server) => {
      const r = await runChild('dictation', url, { KAVLO_TEST_RUN_MS: '3000', KAVLO_TEST_AWAIT_FINAL: '1' });
      t.diagnostic(`dictation, Ping never answered: stop_session ${r.stop_ms} ms, shutdown ${r.shutdown_ms} ms`);
      assert.ok(r.stop_ok && r.stop_ms < STOP_LIMIT_MS, `stop_session: ${r.stop_ms} ms ${r.stop_error ?? ''}`);
      assert.ok(r.shutdown_ms < SHUTDOWN_LIMIT_MS, `shutdown took ${r.shutdown_ms} ms`);
      assert.equal(r.dictation?.status, 'completed', JSON.stringify(r.dictation));
      // About 3 s of audio in 64 ms chunks, none lost across the reconnects.
      const words = r.dictation.result_text.split(' ');
      assert.ok(words.length > 30, r.dictation.result_text);
      words.forEach((w, i) => assert.equal(w, `w${i}`));
      const pings = server.calls.filter((c) => c.method.endsWith('/Ping')).length;
      const streams = await server.waitForCalls(2, { method: '/StreamDictation' });
      assert.ok(streams.length >= 2, 'an unanswered ping reconnects the stream');
      t.diagnostic(`${streams.length} streams, ${pings} pings recorded`);
    });
  });
  const meeting = t.test('meeting: the meeting ends with its result', async () => {
    await withBackend(['--meeting', '--hang', 'Ping'], async (url) => {
      const r = await runChild('meeting', url, { KAVLO_TEST_RUN_MS: '2500', KAVLO_TEST_AWAIT_FINAL: '1' });
      t.diagnostic(`meeting, Ping never answered: stop_session ${r.stop_ms} ms, shutdown ${r.shutdown_ms} ms`);
      assert.ok(r.stop_ok && r.stop_ms < STOP_LIMIT_MS, `stop_session: ${r.stop_ms} ms ${r.stop_error ?? ''}`);
      assert.ok(r.shutdown_ms < SHUTDOWN_LIMIT_MS, `shutdown took ${r.shutdown_ms} ms`);
      assert.ok(['completed', 'incomplete'].includes(r.meeting?.status), JSON.stringify(r.meeting));
      assert.ok(r.meeting.state.transcripts.length > 0);
    });
  });
  await Promise.all([dictation, meeting]);
});

test('shutdown settles a meeting stop that waits for a backend that never answers', async (t) => {
  await withBackend(['--silent'], async (url) => {
    const r = await runChild('meeting-pending-stop', url);
    t.diagnostic(`pending meeting stop: shutdown ${r.shutdown_ms} ms, stop settled ${JSON.stringify(r.pending_stop)}`);
    assert.ok(r.shutdown_ms < SHUTDOWN_LIMIT_MS, `shutdown took ${r.shutdown_ms} ms`);
    assert.ok(r.pending_stop, 'the pending stop_session never settled');
    assert.equal(r.pending_stop.ok, false);
    assert.match(r.pending_stop.error, /Meeting worker completion failed/);
  });
});

test('many short dictations against a backend that stalls after its settings never abort the process', async (t) => {
  // Each child runs 30 dictations stopped after 0.6 s, with the reachability
  // monitor on: every session's channel is made and dropped while gRPC's
  // callback threads still run the last one's calls.
  const peer = await stallingPeer();
  try {
    const runs = [0, 1].map(() =>
      runChild('stalling', peer.url, { KAVLO_TEST_SESSIONS: '30', KAVLO_TEST_RUN_MS: '600' }, STALLING_CHILD));
    for (const r of await Promise.all(runs)) {
      t.diagnostic(`${r.sessions} dictations, ${r.stops_ok} stops answered`);
      assert.equal(r.sessions, 30, r.errors.join('\n'));
      assert.equal(r.stops_ok, 30, r.errors.join('\n'));
    }
  } finally {
    await peer.stop();
  }
});
