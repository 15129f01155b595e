// The model runtime as the addon reaches it: the requirements list and the
// release of the process-wide models at shutdown.
import assert from 'node:assert/strict';
import test from 'node:test';

import { addon, assertReturnedError, NOT_INITIALIZED } from './addon.mjs';

test('get_model_requirements lists the models to install once the runtime is up', () => {
  assertReturnedError(addon.get_model_requirements(), NOT_INITIALIZED);
  addon.initialize();
  try {
    const reqs = addon.get_model_requirements();
    assert.deepEqual(reqs, [
      { model_id: 'qwen3-asr', min_version: '1.1.0', category: 'voice' },
      { model_id: 'sortformer', min_version: '1.1.0', category: 'voice' },
      { model_id: 'llm', min_version: '1.0.0', category: 'language' },
      { model_id: 'gliner', min_version: '1.0.0', category: 'voice' },
      { model_id: 'hotword-retrieval', min_version: '2.0.0', category: 'voice' },
    ]);
    assert.notEqual(addon.get_model_requirements(), reqs); // a fresh copy each time
  } finally {
    // Releases the process-wide models (none loaded here) and returns.
    assert.equal(addon.shutdown(), undefined);
  }
  assertReturnedError(addon.get_model_requirements(), NOT_INITIALIZED);
  // A second runtime after the models were released still lists them.
  addon.initialize();
  assert.equal(addon.get_model_requirements().length, 5);
  addon.shutdown();
});
