// initialize sets up logging and telemetry: the start-up event reaches the
// log file and, over OTLP, a loopback collector. Runs in its own process,
// so the environment is set before the first initialize.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

test('initialize exports the start-up event and writes the log file', async (t) => {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      requests.push({ url: req.url, headers: req.headers, body: Buffer.concat(chunks) });
      res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-telemetry-'));
  t.after(() => {
    server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const logFile = path.join(dir, 'native.log');
  process.env.OTLP_ENDPOINT = `http://127.0.0.1:${server.address().port}`;
  process.env.OTLP_AUTH = 'Bearer%20test-key';
  process.env.OTLP_LOG_STREAM = 'native-logs';
  process.env.KAVLO_LOG_FILE_PATH = logFile;
  delete process.env.KAVLO_DISABLE_OTLP;

  const { addon } = await import('./addon.mjs');
  addon.initialize({});
  addon.shutdown();
  addon.initialize({ logLevel: 'error' }); // only the first initialize sets the level
  addon.shutdown();

  const deadline = Date.now() + 10000;
  const exported = () => requests.some((r) => r.url === '/v1/logs' && r.body.includes('kavlo native runtime info'));
  while (!exported() && Date.now() < deadline) await sleep(50);

  const log = fs.readFileSync(logFile, 'utf8');
  assert.equal(log.split('Native recorder telemetry initialized').length - 1, 1);
  assert.equal(log.split('kavlo native runtime info').length - 1, 2, log);
  const logs = requests.filter((r) => r.url === '/v1/logs');
  assert.ok(logs.some((r) => r.body.includes('Native recorder telemetry initialized')));
  assert.ok(logs.some((r) => r.body.includes('vantro-voice-engine')));
  for (const r of logs) {
    assert.equal(r.headers['content-type'], 'application/x-protobuf');
    assert.equal(r.headers.authorization, 'Bearer test-key');
    assert.equal(r.headers['stream-name'], 'native-logs');
    assert.equal(r.body.includes('test-key'), false);
  }
});
