// A meeting on the backend route from JS: recorded on the synthetic stand-in
// tracks, streamed to a real gRPC server on 127.0.0.1 that answers like the
// service, and its job labelled and reset afterwards.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { addon } from './addon.mjs';
import { startServer } from './ostrel_server.mjs';

const AUTH = { app_user_id: 'u1' };
const kindOf = (ev) => Object.keys(ev)[0];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

for (const name of ['OSTREL_TOKEN', 'JWT_SECRET_KEY', 'OSTREL_API_URL', 'http_proxy', 'HTTP_PROXY']) delete process.env[name];

test('a streamed meeting completes with the transcripts and its job is labelled and reset', async (t) => {
  const server = await startServer(['--meeting']);
  t.after(() => server.stop());
  process.env.OSTREL_GRPC_URL = server.url;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-meeting-backend-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  addon.__test_fake_platform(JSON.stringify({ synthetic_tracks: true }));
  addon.initialize({ logLevel: 'error', enableOstrelNetworkMonitor: false });
  addon.set_recorder_auth_context({ userId: 'u1', grpcAuthToken: 'tok-1' });
  const meeting = [];
  let pulling = true;
  const pump = (async () => {
    while (pulling) {
      for (const ev of await addon.recv_event(50)) {
        if (kindOf(ev) === 'session_workflow_snapshot' && ev.session_workflow_snapshot.meeting_state)
          meeting.push(ev.session_workflow_snapshot.meeting_state);
      }
    }
  })();
  try {
    await addon.start_session({
      session_id: 'meet-b1', auth_context: AUTH, num_bands: 8, otel_carrier: {}, meeting_config: { people: [] },
      checkpoint: path.join(dir, 'ckpt'),
    });
    await sleep(1500);
    await addon.update_meeting_config({ session_id: 'meet-b1', people: [{ name: 'Jane Doe', uuid: 'p-jane' }] });
    await sleep(500);
    await addon.stop_session({ session_id: 'meet-b1', reason: 'manual_stop', wait_for: 'transcription' });
    await sleep(300);
    const last = meeting.at(-1);
    assert.equal(last.status, 'completed', JSON.stringify(last));
    assert.ok(last.state.transcripts.length > 0);
    assert.ok(last.state.transcripts.every((tr) => tr.uuid.startsWith('chunk-')));
    assert.ok(meeting.some((m) => m.status === 'connecting'));
    assert.ok(meeting.some((m) => m.status === 'streaming'));
    const [stream] = await server.waitForCalls(1, { method: '/StreamMeeting' });
    assert.equal(stream.token, 'tok-1');
    assert.ok(stream.requests > 2);

    const before = server.calls.length;
    assert.equal(await addon.label_people({ session_id: 'meet-b1', auth_context: AUTH, labels: [{ people_id: 'p-jane', speaker_id: 's1' }] }), null);
    const reset = await addon.reset_meeting_upload(['meet-b1', 'manual_delete_before_regenerate', AUTH]);
    assert.equal(reset.canceled_job_id, 'job-meet-b1');
    await server.waitForCalls(before + 2);
    assert.deepEqual(server.calls.slice(-2).map((c) => c.request.session_id), ['meet-b1', 'meet-b1']);
  } finally {
    pulling = false;
    await pump;
    addon.shutdown();
    addon.__test_fake_platform(null);
  }
});
