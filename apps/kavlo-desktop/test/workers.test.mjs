// The addon in Worker threads: the runtime and the hot-word pool maintainer
// are process-wide, so a Worker that used them and ends leaves them to the
// main thread, and a Worker is torn down without waiting for its own calls.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { test } from 'node:test';
import { Worker } from 'node:worker_threads';

import { addon, addonPath } from './addon.mjs';

// A Worker running `body` with `addon` loaded; it posts what body returns.
function worker(body) {
  const src = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData);
    Promise.resolve((async () => { ${body} })()).then((v) => parentPort.postMessage(v ?? null));
  `;
  return new Worker(src, { eval: true, workerData: addonPath });
}

const AUTH = { app_user_id: 'u1' };

test('a Worker that initialised and ends leaves the main thread its runtime and maintainer', async () => {
  addon.initialize({ logLevel: 'error', enableOstrelNetworkMonitor: false });
  try {
    assert.equal(addon.start_hotword_pool_maintainer(), undefined);
    const pending = addon.recv_event();  // waits across the Worker's end
    const w = worker(`
      addon.initialize({ logLevel: 'error' });
      addon.start_hotword_pool_maintainer();
      return Object.keys((await addon.get_state()).sessions).length;
    `);
    const [sessions] = await once(w, 'message');
    assert.equal(sessions, 0);
    await once(w, 'exit');
    // The runtime is still there: the pending pull gets a state tick, not
    // the empty batch of a closed channel, and new calls reach it.
    const batch = await pending;
    assert.ok(batch.length >= 1 && batch[0].state, JSON.stringify(batch, (k, v) => (typeof v === 'bigint' ? `${v}` : v)));
    assert.deepEqual((await addon.get_state()).sessions, {});
    assert.equal(addon.get_hotword_pool_debug_snapshot().running, true);
  } finally {
    addon.stop_hotword_pool_maintainer();
    addon.shutdown();
  }
});

test('the last environment that initialised the runtime takes it down when it ends', async () => {
  const w = worker(`
    addon.initialize({ logLevel: 'error', enableOstrelNetworkMonitor: false });
    parentPort.postMessage(typeof (await addon.get_state()).sessions);
    await new Promise((r) => parentPort.once('message', r));
  `);
  assert.deepEqual(await once(w, 'message'), ['object']);
  // Until the Worker ends, the main thread can use the Worker's runtime.
  assert.deepEqual((await addon.get_state()).sessions, {});
  w.postMessage('end');
  await once(w, 'exit');
  const value = addon.get_state();
  assert.ok(value instanceof Error, 'the runtime went with the last environment that used it');
});

test('a Worker with a pending start_session is terminated without waiting for it', async () => {
  addon.initialize({ logLevel: 'error', enableOstrelNetworkMonitor: false });
  const HOLD = 20000;
  addon.__test_script_sessions(JSON.stringify({ sessions: { held: { hold_start_reply: 'held', gate_timeout_ms: HOLD } } }));
  try {
    const w = worker(`
      addon.start_session({ session_id: 'held', auth_context: ${JSON.stringify(AUTH)}, num_bands: 8, otel_carrier: {}, meeting_config: {} });
      parentPort.postMessage('sent');
      await new Promise(() => {});
    `);
    assert.deepEqual(await once(w, 'message'), ['sent']);
    await new Promise((r) => setTimeout(r, 200));
    const t0 = Date.now();
    await w.terminate();
    const took = Date.now() - t0;
    assert.ok(took < HOLD / 2, `terminate took ${took} ms`);
    // The session the Worker started runs on in the main thread's runtime.
    addon.__test_open_gate('held');
    for (let i = 0; i < 200 && !(await addon.get_state()).sessions.held; i++) await new Promise((r) => setTimeout(r, 25));
    assert.ok((await addon.get_state()).sessions.held);
    assert.deepEqual(await addon.stop_session({ session_id: 'held', reason: 'manual_stop' }).then((r) => r.session_id), 'held');
  } finally {
    addon.__test_script_sessions(null);
    addon.shutdown();
  }
});
