// Every promise task settles, and an environment torn down while one is
// pending does not take the process with it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { test } from 'node:test';

import { addon, addonPath } from './addon.mjs';

test('a task that throws on the worker pool rejects with the error text', async () => {
  const cases = [
    ['it broke', 'it broke'],
    ['', ''],
    [null, 'unknown error'],
  ];
  for (const [text, message] of cases) {
    await assert.rejects(addon.__test_throwing_task(text), (e) => {
      assert.ok(e instanceof Error);
      assert.equal(e.code, 'GenericFailure');
      assert.equal(e.message, message);
      return true;
    });
  }
});

// A worker initialises the runtime and leaves recv_event pending (as the
// front end always does); then it is terminated from outside, or quits.
const HOST = `
const { Worker } = require('node:worker_threads');
const how = process.argv[1];
const w = new Worker(\`
  const { parentPort, workerData } = require('node:worker_threads');
  const addon = require(workerData.addonPath);
  addon.initialize({ logLevel: 'error' });
  addon.recv_event().then(() => {}, () => {});
  addon.recv_event(60000).then(() => {}, () => {});
  parentPort.on('message', () => process.exit(0));
  parentPort.postMessage('pending');
\`, { eval: true, workerData: { addonPath: ${JSON.stringify(addonPath)} } });
w.on('message', () => setTimeout(() => (how === 'terminate' ? w.terminate() : w.postMessage('quit')), 100));
w.on('exit', () => { console.log('host alive'); });
`;

test('a worker torn down with recv_event pending leaves the host running', () => {
  for (const how of ['terminate', 'quit']) {
    const r = spawnSync(process.execPath, ['-e', HOST, how], { encoding: 'utf8', timeout: 30000 });
    assert.equal(r.signal, null, `${how}: ${r.stderr}`);
    assert.equal(r.status, 0, `${how}: ${r.stderr}`);
    assert.match(r.stdout, /host alive/);
  }
});
