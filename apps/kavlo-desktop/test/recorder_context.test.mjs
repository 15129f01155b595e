// The recorder context and auth calls: what lands in the runtime's context
// cell and in the telemetry context, trimming, and the conversion errors.
// The runtime is process-wide, so these tests run in order in one process.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addon, assertReturnedError, NOT_INITIALIZED } from './addon.mjs';

const E2E = 'kavlo was not built with e2e-resilience-platform';
const cell = () => JSON.parse(addon.__test_recorder_context()).cell;
const telemetry = () => JSON.parse(addon.__test_recorder_context()).telemetry;

// fn() throws a conversion error whose message ends with `suffix`.
function throwsEnding(fn, suffix) {
  assert.throws(fn, (e) => {
    assert.ok(e.message.endsWith(suffix), `${e.message} does not end with ${suffix}`);
    return true;
  });
}

test('before initialize the three setters return the not-initialised error and e2e calls their fixed error', () => {
  assertReturnedError(addon.set_recorder_context({ userId: 'u' }), NOT_INITIALIZED);
  assertReturnedError(addon.set_recorder_auth_context({ userId: 'u' }), NOT_INITIALIZED);
  assertReturnedError(addon.set_grpc_auth_token('t'), NOT_INITIALIZED);
  assertReturnedError(addon.configure_e2e_resilience({ audioStallMs: 5 }), E2E);
  assertReturnedError(addon.reset_e2e_resilience(), E2E);
});

test('conversion errors name the property', () => {
  throwsEnding(() => addon.set_recorder_context({ userId: null }), ' on NativeRecorderContext.userId');
  throwsEnding(() => addon.set_recorder_context({ deviceId: 3 }), ' on NativeRecorderContext.deviceId');
  throwsEnding(() => addon.set_recorder_auth_context({ grpcAuthToken: 1 }), ' on NativeRecorderAuthContext.grpcAuthToken');
  throwsEnding(() => addon.configure_e2e_resilience({ audioStallMs: 'x' }), ' on NativeE2eResilienceConfig.audioStallMs');
  assert.throws(() => addon.set_grpc_auth_token(42));
});

test('context, auth context and token update the cell and the telemetry context', (t) => {
  addon.initialize({ logLevel: 'error' });
  t.after(() => addon.shutdown());

  assert.equal(addon.set_recorder_context({
    userId: '  u1 \u00a0', deviceId: 'd1', appVersion: '1.2.3', appBuild: '45', appCommit: 'abc',
    deploymentEnvironment: 'prod', devicePlatform: 'macos',
  }), undefined);
  assert.deepEqual(cell(), {
    user_id: 'u1', db_user_id: null, device_id: 'd1', app_version: '1.2.3', app_build: '45', app_commit: 'abc',
    deployment_environment: 'prod', device_platform: 'macos', grpc_auth_token: null,
  });
  assert.equal(telemetry().user_id, 'u1');
  assert.equal(telemetry()['app.version'], '1.2.3');

  // The auth context replaces the user and the token; the other fields stay.
  addon.set_recorder_auth_context({ userId: 'u2', grpcAuthToken: ' tok ' });
  assert.equal(cell().user_id, 'u2');
  assert.equal(cell().grpc_auth_token, 'tok');
  assert.equal(cell().device_id, 'd1');
  // The token is kept with the context but never becomes an attribute.
  assert.ok(!Object.values(telemetry()).includes('tok'));

  // A context update clears what it is not given, and carries the token over.
  addon.set_recorder_context({ userId: '   ' });
  assert.equal(cell().user_id, null);
  assert.equal(cell().device_id, null);
  assert.equal(cell().grpc_auth_token, 'tok');

  addon.set_recorder_context({ userId: 'u3' });
  addon.set_grpc_auth_token(null);
  assert.equal(cell().grpc_auth_token, null);
  assert.equal(cell().user_id, 'u3');
  addon.set_grpc_auth_token('t2');
  assert.equal(cell().grpc_auth_token, 't2');
  addon.set_grpc_auth_token();
  assert.equal(cell().grpc_auth_token, null);

  // Only a user id: the token is cleared, and stays absent through a context update.
  addon.set_grpc_auth_token('t3');
  addon.set_recorder_auth_context({ userId: 'u4' });
  assert.equal(cell().grpc_auth_token, null);
  addon.set_recorder_context({ userId: 'u4' });
  assert.equal(cell().grpc_auth_token, null);

  assertReturnedError(addon.configure_e2e_resilience({ audioProfile: 'slow', audioMaxChunks: 3 }), E2E);
});
