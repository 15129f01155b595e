// Loads the addon from the build and offers the checks the tests share.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.KAVLO_BUILD_DIR ?? path.resolve(here, '../../../build');
const require = createRequire(import.meta.url);

export const addon = require(path.join(buildDir, 'out', 'libkavlo_desktop.node'));

export const NOT_INITIALIZED = 'kavlo is not initialized (call initialize first)';

// Converts `value` as the named record through the test hook; returns the
// parsed JSON (raw: the JSON text).
export function echo(type, value) {
  return JSON.parse(addon.__test_echo_record(type, value));
}
export function echoRaw(type, value) {
  return addon.__test_echo_record(type, value);
}

// fn() must throw an Error with exactly this code and message.
export function throwsExactly(fn, code, message) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof Error, `not an Error: ${e}`);
    assert.equal(e.message, message);
    assert.equal(e.code, code);
    return true;
  });
}

// The value a call returns (not throws) when it fails after conversion.
export function assertReturnedError(value, message, code = 'GenericFailure') {
  assert.ok(value instanceof Error, `expected a returned Error, got ${value}`);
  assert.ok(!(value instanceof Promise));
  assert.equal(value.message, message);
  assert.equal(value.code, code);
}

// The argument got through conversion: with no runtime, a runtime-dependent
// export then returns the not-initialised Error.
export function assertConverted(fn) {
  assertReturnedError(fn(), NOT_INITIALIZED);
}
