// The deliverable in build/out/ carries exactly the module's JS surface and
// no test-only code; the test twin in build/test-out/ adds only `__test_*`.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { addon, addonPath, deliverablePath, ENUMS, FUNCTIONS } from './addon.mjs';


// Export names and kinds of a module loaded in a process of its own.
function exportsOf(file) {
  const script = `const m = require(${JSON.stringify(file)});
    console.log(JSON.stringify(Object.keys(m).map((k) => [k, typeof m[k]])));`;
  return JSON.parse(execFileSync(process.execPath, ['-e', script], { encoding: 'utf8' }));
}

test('the deliverable exports exactly the 41 functions and 2 enums', () => {
  assert.equal(FUNCTIONS.length, 41);
  const got = exportsOf(deliverablePath);
  const expected = [...FUNCTIONS.map((n) => [n, 'function']), ...ENUMS.map((n) => [n, 'object'])];
  assert.deepEqual([...got].sort(), [...expected].sort());
});

test('the test twin adds only test-only exports', () => {
  const extra = Object.keys(addon).filter((k) => !FUNCTIONS.includes(k) && !ENUMS.includes(k));
  assert.ok(extra.length > 0);
  for (const k of extra) assert.match(k, /^__test_/);
  assert.notEqual(path.dirname(addonPath), path.dirname(deliverablePath));
});

test('loading the deliverable sets the OpenMP wait before the runtime starts, and leaves no trace of it', () => {
  // The loader reports the order it initialises libraries in (LD_DEBUG):
  // the wait setting must come first, and be gone from the environment
  // once the runtime has read it.
  const env = { ...process.env, LD_DEBUG: 'libs' };
  delete env.OMP_WAIT_POLICY;
  delete env.GOMP_SPINCOUNT;
  const script = `require(${JSON.stringify(deliverablePath)}); console.log(JSON.stringify(process.env.GOMP_SPINCOUNT ?? null));`;
  const r = spawnSync(process.execPath, ['-e', script], { env, encoding: 'utf8', maxBuffer: 1 << 26 });
  assert.equal(r.status, 0, r.stderr.slice(-2000));
  const inits = r.stderr.split('\n').filter((l) => l.includes('calling init:'));
  const at = (lib) => inits.findIndex((l) => l.includes(lib));
  assert.notEqual(at('libkavlo_openmp_wait.so'), -1, 'the wait library is loaded');
  assert.notEqual(at('libgomp.so'), -1, 'the OpenMP runtime is loaded');
  assert.ok(at('libkavlo_openmp_wait.so') < at('libgomp.so'), 'the wait library starts before the OpenMP runtime');
  assert.equal(r.stdout.trim(), 'null');
});

// Names only test builds define, in the symbol table of every deliverable,
// and texts only test code holds in their bytes.
const TEST_SYMBOLS = /for_testing|hparams_override|set_fused_buffer_allocator|register_test_hook|TestChannel/;
const TEST_TEXTS = ['__test_', 'VANTRO_HELPER_TEST_FD', 'testHooks'];
// Names of the dependencies that only look like ours: llama.cpp's Jinja
// engine has a member "__test_expr_nullptr" (a template "test" expression).
const FOREIGN_TEXTS = ['__test_expr_nullptr'];

// The first offset of `text` that is not the start of a foreign name, or -1.
function findText(bytes, text) {
  for (let at = bytes.indexOf(text); at !== -1; at = bytes.indexOf(text, at + 1)) {
    if (!FOREIGN_TEXTS.some((f) => bytes.subarray(at, at + f.length).toString('latin1') === f)) return at;
  }
  return -1;
}

test('no deliverable carries test-only code', () => {
  const out = path.dirname(deliverablePath);
  for (const name of ['libkavlo_desktop.node', 'libkavlo_spm.so', 'libkavlo_openmp_wait.so', 'framlet.node', 'VantroAIHelper']) {
    const file = path.join(out, name);
    const symbols = execFileSync('nm', ['-C', file], { encoding: 'utf8', maxBuffer: 1 << 30 });
    const hits = symbols.split('\n').filter((l) => TEST_SYMBOLS.test(l));
    assert.deepEqual(hits, [], `${name} defines test-only symbols`);
    const bytes = fs.readFileSync(file);
    for (const text of TEST_TEXTS) assert.equal(findText(bytes, text), -1, `${name} holds "${text}"`);
  }
  // The same look finds them in the test twin.
  const twin = execFileSync('nm', ['-C', addonPath], { encoding: 'utf8', maxBuffer: 1 << 30 });
  assert.ok(TEST_SYMBOLS.test(twin));
  assert.notEqual(fs.readFileSync(addonPath).indexOf('__test_'), -1);
});

// libsentencepiece's own protobuf copy cannot share the addon's symbol
// scope: the addon reaches it only through libkavlo_spm, shipped beside it.
test('the addon leaves libsentencepiece to libkavlo_spm beside it', () => {
  const out = path.dirname(deliverablePath);
  const needed = (file) => execFileSync('readelf', ['-d', file], { encoding: 'utf8' });
  for (const file of [deliverablePath, addonPath]) assert.doesNotMatch(needed(file), /libsentencepiece/, file);
  assert.match(needed(path.join(out, 'libkavlo_spm.so')), /libsentencepiece\.so/);
});
