// label_people and reset_meeting_upload against a real gRPC server on
// 127.0.0.1, and the backend status in `state` events following that server
// as it goes down and up again. The runtime is process-wide, so these tests
// run in order in one process.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addon, assertReturnedError, NOT_INITIALIZED } from './addon.mjs';
import { startServer } from './ostrel_server.mjs';

const AUTH = { app_user_id: ' u1 ' };

for (const name of ['OSTREL_TOKEN', 'JWT_SECRET_KEY', 'OSTREL_API_URL', 'http_proxy', 'HTTP_PROXY']) delete process.env[name];

test('before initialize both calls return the not-initialised error', () => {
  assertReturnedError(addon.label_people({ session_id: 's', auth_context: AUTH, labels: [] }), NOT_INITIALIZED);
  assertReturnedError(addon.reset_meeting_upload(['s', 'manual_delete_before_regenerate', AUTH]), NOT_INITIALIZED);
});

test('label_people and reset_meeting_upload reach the server with the pushed token', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  process.env.OSTREL_GRPC_URL = server.url;
  addon.initialize({ logLevel: 'error', enableOstrelNetworkMonitor: false });
  t.after(() => addon.shutdown());
  addon.set_recorder_auth_context({ userId: 'u1', grpcAuthToken: 'tok-1' });

  const labels = [{ people_id: 'p1', speaker_id: 's1' }, { people_id: 'p2', speaker_id: 's2' }];
  assert.equal(await addon.label_people({ session_id: 'm1', auth_context: AUTH, labels }), null);
  const reset = await addon.reset_meeting_upload(['m1', 'manual_delete_before_regenerate', AUTH]);
  assert.deepEqual(Object.keys(reset), ['session_id', 'success', 'message', 'canceled_job_id']);
  assert.deepEqual(reset, { session_id: 'm1', success: true, message: null, canceled_job_id: 'job-m1' });

  const [label, resetCall] = await server.waitForCalls(2);
  assert.equal(label.method, '/vantro.ostrel.v1.OstrelService/LabelPeople');
  assert.equal(label.token, 'tok-1');
  assert.deepEqual(label.request, { session_id: 'm1', app_user_id: 'u1', labels });
  assert.equal(resetCall.method, '/vantro.ostrel.v1.OstrelService/ResetOneshotMeetingUpload');
  assert.deepEqual(resetCall.request, { session_id: 'm1' });

  // Another user's call does not carry the pushed token: the fallback does.
  process.env.OSTREL_TOKEN = 'env-token';
  t.after(() => delete process.env.OSTREL_TOKEN);
  await addon.label_people({ session_id: 'm2', auth_context: { app_user_id: 'u2' }, labels: [] });
  assert.equal((await server.waitForCalls(3))[2].token, 'env-token');
});

test('failures reject with the error and its causes', async (t) => {
  const server = await startServer(['--fail', 'LabelPeople', '7', 'denied']);
  t.after(() => server.stop());
  process.env.OSTREL_GRPC_URL = server.url;
  addon.initialize({ logLevel: 'error', enableOstrelNetworkMonitor: false });
  t.after(() => addon.shutdown());
  const rejects = async (promise, message) => {
    await assert.rejects(promise, (e) => {
      assert.equal(e.message, message);
      assert.equal(e.code, 'GenericFailure');
      return true;
    });
  };
  await rejects(addon.label_people({ session_id: 'm', auth_context: { app_user_id: '  ' }, labels: [] }),
    'LabelPeople auth_context invalid: Recorder auth_context.app_user_id is required');
  await rejects(addon.reset_meeting_upload(['m', 'manual_delete_before_regenerate', { app_user_id: '' }]),
    'ResetMeetingUpload auth_context invalid: Recorder auth_context.app_user_id is required');
  addon.set_recorder_auth_context({ userId: 'u1', grpcAuthToken: 'bad\ntoken' });
  await rejects(addon.label_people({ session_id: 'm', auth_context: AUTH, labels: [] }), 'Invalid JWT token for gRPC metadata');
  addon.set_recorder_auth_context({ userId: 'u1', grpcAuthToken: 'tok' });
  await rejects(addon.label_people({ session_id: 'm', auth_context: AUTH, labels: [] }), 'Ostrel LabelPeople gRPC failed: denied');
  addon.set_recorder_auth_context({ userId: 'u1' });
  await rejects(addon.label_people({ session_id: 'm', auth_context: AUTH, labels: [] }),
    'No Ostrel auth token available: no client-pushed token and no OSTREL_TOKEN / JWT_SECRET_KEY signing fallback configured');
  assert.equal((await server.waitForCalls(1, { method: '/LabelPeople' })).length, 1);
});

// The next `state` event whose backend status satisfies `pred`.
async function stateWhere(pred, limitMs = 20000) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    for (const ev of await addon.recv_event(1000)) if (ev.state && pred(ev.state.ostrel_network)) return ev.state.ostrel_network;
  }
  assert.fail('no matching state event');
}

test('the backend status in state events follows the server going down and up', async (t) => {
  let server = await startServer();
  const port = server.port;
  t.after(() => server.stop());
  process.env.OSTREL_GRPC_URL = server.url;
  addon.initialize({ logLevel: 'error' });
  t.after(() => addon.shutdown());

  const up = await stateWhere((n) => n && n.is_reachable);
  assert.equal(typeof up.latency_ms, 'number');
  assert.equal(up.error, null);
  assert.equal(typeof up.checked_at, 'bigint');
  assert.ok((await addon.get_state()).ostrel_network.is_reachable);

  await server.stop();
  const down = await stateWhere((n) => n && !n.is_reachable);
  assert.equal(typeof down.error, 'string');
  assert.equal(down.latency_ms, null);

  server = await startServer(['--port', String(port)]);
  await stateWhere((n) => n && n.is_reachable);
});
