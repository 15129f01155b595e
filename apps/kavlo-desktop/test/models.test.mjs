// Model warm-up, status, benchmark and memory diagnostics through the real
// addon. The warm-up tables are process-wide, so these tests run in order.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { addon, assertReturnedError, NOT_INITIALIZED } from './addon.mjs';

// No detector file on this machine: the warm-up names what to set.
const DEIM_MISSING = 'DEIM model not found; set KAVLO_DEIM_MODEL_PATH or provide a registry entry';
delete process.env.KAVLO_DEIM_MODEL_PATH;
delete process.env.KAVLO_SURYA_MODEL_PATH;
delete process.env.KAVLO_MODEL_REGISTRY_PATH;

async function warmUpEvents(expected) {
  const seen = [];
  const deadline = Date.now() + 30000;
  while (seen.length < expected && Date.now() < deadline) {
    for (const ev of await addon.recv_event(500)) {
      if (ev.model_warm_up_status) seen.push(ev.model_warm_up_status);
    }
  }
  return seen;
}

test('status calls work without the runtime; warm-up needs it', () => {
  addon.clear_model_warm_up_status();
  assert.deepEqual(addon.get_models_status(), []);
  assert.equal(addon.clear_model_warm_up_status(), undefined);
  assertReturnedError(addon.warm_up_models({ models: [addon.PreloadModel.Vad] }), NOT_INITIALIZED);
});

test('memory diagnostics: seven numbers or nulls, in order, without the runtime', () => {
  const d = addon.get_system_memory_diagnostics();
  assert.deepEqual(Object.keys(d), ['pressure_level', 'total_bytes', 'free_bytes', 'swap_used_bytes', 'pageins_bytes',
    'swapins_bytes', 'swapouts_bytes']);
  for (const [k, v] of Object.entries(d)) assert.ok(v === null || typeof v === 'number', k);
  assert.ok(d.total_bytes > 0);
  assert.ok(d.free_bytes <= d.total_bytes);
});

test('warm-up events, skips, errors and the status table', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-test-surya-'));
  addon.initialize({ logLevel: 'error' });
  try {
    const { Vad, Ns, Llm, Deim } = addon.PreloadModel;
    assert.equal(await addon.warm_up_models({}), null);
    assert.equal(await addon.warm_up_models({ models: [Vad, Vad, Ns, Deim] }), null);
    assert.deepEqual(await warmUpEvents(6), [
      { model: 'vad', phase: 'loading', error: null },
      { model: 'vad', phase: 'ready', error: null },
      { model: 'ns', phase: 'loading', error: null },
      { model: 'ns', phase: 'ready', error: null },
      { model: 'deim', phase: 'loading', error: null },
      { model: 'deim', phase: 'error', error: DEIM_MISSING },
    ]);
    const status = addon.get_models_status().sort((a, b) => a.model - b.model);
    assert.deepEqual(status, [
      { model: Vad, phase: 'ready' },
      { model: Ns, phase: 'ready' },
      { model: Deim, phase: 'error', error: DEIM_MISSING },
    ]);

    // This machine has no LLM model: the warm-up says what is missing.
    await addon.warm_up_models({ models: [Llm] });
    const [, llm] = await warmUpEvents(2);
    assert.equal(llm.phase, 'error');
    assert.match(llm.error, /^LLM (is not configured \(missing model path\): |model path does not exist: )/);
    assert.equal(addon.get_models_status().some((e) => e.model === Llm), true);
    assert.equal(addon.unload_dictation_local_llm(), undefined);  // forgets the LLM's entry
    assert.equal(addon.get_models_status().some((e) => e.model === Llm), false);

    addon.clear_model_warm_up_status();
    assert.deepEqual(addon.get_models_status(), []);
    await addon.warm_up_models({ models: [Vad] });
    assert.deepEqual((await warmUpEvents(2)).map((e) => e.phase), ['loading', 'ready']);

    // The OCR model loads into the meeting detector's cell; a missing file
    // and one the library refuses are named.
    const { Surya } = addon.PreloadModel;
    await addon.warm_up_models({ models: [Surya] });
    assert.deepEqual(await warmUpEvents(2), [
      { model: 'surya', phase: 'loading', error: null },
      { model: 'surya', phase: 'error',
        error: 'Surya OCR model not found; set KAVLO_SURYA_MODEL_PATH or provide a registry entry' },
    ]);
    fs.writeFileSync(path.join(dir, 'surya.gguf'), 'GGUF');
    process.env.KAVLO_SURYA_MODEL_PATH = path.join(dir, 'surya.gguf');
    await addon.warm_up_models({ models: [Surya] });
    assert.deepEqual((await warmUpEvents(2))[1],
      { model: 'surya', phase: 'error', error: 'surya_init failed \u2014 check model path' });
  } finally {
    addon.shutdown();
    delete process.env.KAVLO_SURYA_MODEL_PATH;
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('run_model_benchmark: result fields and the iteration count', async () => {
  const r = await addon.run_model_benchmark('vad', 0);
  assert.deepEqual(Object.keys(r), ['modelName', 'framesProcessed', 'totalAudioDurationMs', 'totalProcessingTimeMs',
    'avgProcessingTimeMs', 'minProcessingTimeMs', 'maxProcessingTimeMs', 'rtf', 'performanceMultiplier',
    'realTimeCapable']);
  assert.equal(r.modelName, 'Silero');
  assert.equal(r.framesProcessed, 1);  // 0 runs one iteration
  assert.equal(r.totalAudioDurationMs, 32);
  assert.ok(r.rtf > 0);
  assert.ok(Math.abs(r.performanceMultiplier - 1 / r.rtf) < 1e-9 * r.performanceMultiplier);
  assert.equal(r.realTimeCapable, r.rtf < 1);
  const ns = await addon.run_model_benchmark(addon.BenchmarkModel.Ns, 50);
  assert.equal(ns.modelName, 'ANS (GTCRN)');
  assert.equal(ns.framesProcessed, 50);
  assert.equal(ns.totalAudioDurationMs, 800);
  const aec = await addon.run_model_benchmark('aec', 10);
  assert.equal(aec.modelName, 'NKF');
  assert.equal(aec.totalAudioDurationMs, 160);
});

test('after shutdown, a new runtime warms up like a fresh one', async () => {
  const { Vad, LangId } = addon.PreloadModel;
  addon.initialize({ logLevel: 'error' });
  await addon.warm_up_models({ models: [Vad, LangId] });
  assert.deepEqual((await warmUpEvents(4)).map((e) => `${e.model} ${e.phase}`),
    ['vad loading', 'vad ready', 'lang_id loading', 'lang_id ready']);
  addon.shutdown();
  assert.deepEqual(addon.get_models_status(), []);  // the models were released
  addon.initialize({ logLevel: 'error' });
  try {
    await addon.warm_up_models({ models: [Vad, LangId] });
    assert.deepEqual((await warmUpEvents(4)).map((e) => `${e.model} ${e.phase}`),
      ['vad loading', 'vad ready', 'lang_id loading', 'lang_id ready']);
  } finally {
    addon.shutdown();
  }
});
