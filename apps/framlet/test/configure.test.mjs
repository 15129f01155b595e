import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { Worker } from 'node:worker_threads';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const buildDir = process.env.KAVLO_BUILD_DIR ?? path.join(repo, 'build');
// The test twin carries `testHooks`; the deliverable does not.
const addonPath = path.join(buildDir, 'test-out', 'framlet.node');
const deliverablePath = path.join(buildDir, 'out', 'framlet.node');
const framlet = createRequire(import.meta.url)(addonPath);
const hooks = framlet.testHooks;

const TITLED = 0x1;
const STANDARD = 0xf; // titled | closable | miniaturizable | resizable
const FULL_SIZE_CONTENT = 0x8000;
const TOOLBAR_ID = 'VantroMainWindowToolbar';
const OBSERVED = [
  'NSWindowWillEnterFullScreenNotification',
  'NSWindowWillExitFullScreenNotification',
  'NSWindowDidExitFullScreenNotification',
];

function newWindow(opts = {}) {
  const w = hooks.createWindow({ x: 40, y: 300, width: 900, height: 640, styleMask: STANDARD, ...opts });
  return { ...w, inspect: () => hooks.inspectWindow(w.windowNumber) };
}

function throwsCode(fn, ctor, code, message) {
  assert.throws(fn, (err) => {
    assert.equal(err.constructor, ctor);
    assert.equal(err.code, code);
    assert.equal(err.message, message);
    return true;
  });
}

const handleError = ['ERR_WINDOW_HANDLE', "Expected Electron's native window handle"];
const modeError = ['ERR_WINDOW_CHROME_MODE', 'Expected a boolean panel mode'];

test('the deliverable loads through process.dlopen and exports configure alone', () => {
  const module = { exports: {} };
  process.dlopen(module, deliverablePath);
  assert.deepEqual(Object.keys(module.exports), ['configure']);
  assert.equal(typeof module.exports.configure, 'function');
  assert.equal(module.exports.configure.name, 'configure');
  assert.equal(typeof framlet.configure, 'function');
  assert.equal(typeof hooks, 'object');
});

test('rejects anything but an 8-byte native handle', () => {
  const unknown = Buffer.alloc(8, 0xab);
  const cases = [
    [],
    [42],
    ['handle'],
    [null],
    [Buffer.alloc(4)],
    [Buffer.alloc(16)],
    [Buffer.alloc(4), true],
    [unknown],
    [Buffer.alloc(8)],
  ];
  for (const args of cases) {
    throwsCode(() => framlet.configure(...args), TypeError, ...handleError);
  }
});

test('a bad panel mode leaves even an unconfigured window untouched', () => {
  const w = newWindow();
  const before = w.inspect();
  for (const mode of ['yes', undefined, 1, null]) {
    throwsCode(() => framlet.configure(w.handle, mode), TypeError, ...modeError);
  }
  assert.deepEqual(w.inspect(), before);
  assert.equal(before.associatedObjects, 0);
  assert.equal(before.toolbar, null);
});

test('a view without a window is refused and its window left alone', () => {
  const removed = newWindow();
  const before = removed.inspect();
  hooks.removeFromWindow(removed.handle);
  throwsCode(() => framlet.configure(removed.handle), Error, 'ERR_WINDOW_CLOSED', 'The native view has no window');
  assert.deepEqual(removed.inspect(), before);

  const closed = newWindow();
  hooks.closeWindow(closed.windowNumber);
  throwsCode(() => framlet.configure(closed.handle, true), Error, 'ERR_WINDOW_CLOSED', 'The native view has no window');
});

test('first configure: hidden transparent title bar, full-size content, unified toolbar, same frame', () => {
  const w = newWindow();
  const before = w.inspect();
  assert.equal(framlet.configure(w.handle), undefined);
  const after = w.inspect();
  assert.equal(after.titlebarAppearsTransparent, true);
  assert.equal(after.titleVisibility, 1);
  assert.equal(after.styleMask, STANDARD | FULL_SIZE_CONTENT);
  assert.equal(after.toolbarStyle, 3);
  assert.deepEqual(
    { ...after.toolbar, serial: 0 },
    { serial: 0, identifier: TOOLBAR_ID, displayMode: 2, allowsUserCustomization: false, autosavesConfiguration: false, visible: true },
  );
  // The content now runs under the title bar, which would shrink the frame
  // unless it is put back.
  assert.deepEqual(after.frame, before.frame);
  assert.equal(after.lastFrameSetDisplayed, false);
  assert.equal(after.shadowInvalidations, before.shadowInvalidations + 1);
  assert.equal(after.associatedObjects, 1);
  assert.deepEqual([...after.observedNotifications].sort(), [...OBSERVED].sort());
  // Without a panel mode the panel step does not run.
  assert.equal(after.opaque, before.opaque);
  assert.equal(after.hasShadow, before.hasShadow);
  assert.equal(after.backgroundColor, before.backgroundColor);
  assert.deepEqual(after.buttonsHidden, before.buttonsHidden);

  // A second call finds the window configured and changes nothing.
  assert.equal(framlet.configure(w.handle), undefined);
  assert.deepEqual(w.inspect(), after);
});

test('a third argument skips the panel step but not the first setup', () => {
  const w = newWindow();
  const before = w.inspect();
  framlet.configure(w.handle, true, 1);
  const after = w.inspect();
  assert.equal(after.associatedObjects, 1);
  assert.equal(after.toolbar.identifier, TOOLBAR_ID);
  assert.equal(after.styleMask, STANDARD | FULL_SIZE_CONTENT);
  assert.equal(after.backgroundColor, before.backgroundColor);
  assert.deepEqual(after.buttonsHidden, { close: false, miniaturize: false, zoom: false });
});

for (const original of [STANDARD, STANDARD & ~TITLED]) {
  test(`panel mode on then off (original mask ${original})`, () => {
    const w = newWindow({ styleMask: original });
    const frame = w.inspect().frame;

    framlet.configure(w.handle, true);
    const on = w.inspect();
    const toolbar = on.toolbar;
    assert.equal(toolbar.identifier, TOOLBAR_ID);
    assert.equal(toolbar.visible, true);
    assert.equal(on.styleMask, original | 0x8001);
    assert.equal(on.opaque, true);
    assert.equal(on.backgroundColor, 'white');
    assert.equal(on.hasShadow, true);
    assert.deepEqual(on.buttonsHidden, { close: true, miniaturize: true, zoom: true });
    assert.deepEqual(on.frame, frame);
    assert.equal(on.lastFrameSetDisplayed, false);

    framlet.configure(w.handle, false);
    const off = w.inspect();
    assert.equal(off.toolbar, null);
    assert.equal(off.styleMask, original); // back to the mask saved at the first call
    assert.equal(off.opaque, false);
    assert.equal(off.backgroundColor, 'clear');
    assert.equal(off.hasShadow, false);
    assert.deepEqual(off.buttonsHidden, { close: true, miniaturize: true, zoom: true });
    assert.deepEqual(off.frame, frame); // a title bar back over the content must not move the window
    assert.equal(off.associatedObjects, 1);
    assert.equal(off.observedNotifications.length, 3);

    // Panel mode again brings back the very same toolbar.
    framlet.configure(w.handle, true);
    assert.equal(w.inspect().toolbar.serial, toolbar.serial);
    assert.equal(w.inspect().styleMask, original | 0x8001);
  });
}

test('full screen takes the toolbar off and puts it back, whatever the panel mode', () => {
  for (const mode of [false, true]) {
    const w = newWindow();
    framlet.configure(w.handle);
    const serial = w.inspect().toolbar.serial;
    framlet.configure(w.handle, mode);
    const frame = w.inspect().frame;

    assert.equal(hooks.enterFullScreen(w.windowNumber), true);
    assert.equal(w.inspect().fullScreen, true);
    assert.equal(w.inspect().toolbar, null);

    assert.equal(hooks.exitFullScreen(w.windowNumber), true);
    const back = w.inspect();
    assert.equal(back.fullScreen, false);
    assert.equal(back.toolbar?.serial, serial);
    assert.equal(back.toolbar.visible, true);
    assert.deepEqual(back.frame, frame);
    assert.equal(back.lastFrameSetDisplayed, false);

    // A later panel step with false takes it off again.
    framlet.configure(w.handle, false);
    assert.equal(w.inspect().toolbar, null);
  }
});

test('each full-screen handler on its own', () => {
  const w = newWindow();
  framlet.configure(w.handle, false);
  const serial = () => w.inspect().toolbar?.serial ?? null;
  hooks.postNotification(w.windowNumber, 'NSWindowWillExitFullScreenNotification');
  assert.notEqual(serial(), null);
  hooks.postNotification(w.windowNumber, 'NSWindowWillEnterFullScreenNotification');
  assert.equal(serial(), null);
  const sets = w.inspect().frameSets;
  hooks.postNotification(w.windowNumber, 'NSWindowDidExitFullScreenNotification');
  const after = w.inspect();
  assert.notEqual(after.toolbar, null);
  assert.equal(after.frameSets, sets + 1);
  assert.equal(after.lastFrameSetDisplayed, false);
  // Not observed: entering has finished.
  hooks.postNotification(w.windowNumber, 'NSWindowDidEnterFullScreenNotification');
  assert.notEqual(w.inspect().toolbar, null);
});

test('chrome follows only its own window and goes with it', () => {
  const a = newWindow();
  const b = newWindow();
  const plain = newWindow();
  framlet.configure(a.handle);
  framlet.configure(b.handle);
  assert.notEqual(a.inspect().toolbar.serial, b.inspect().toolbar.serial);

  hooks.enterFullScreen(a.windowNumber);
  assert.equal(a.inspect().toolbar, null);
  assert.equal(b.inspect().toolbar.identifier, TOOLBAR_ID);
  hooks.exitFullScreen(a.windowNumber);

  // An unconfigured window has nothing listening.
  hooks.enterFullScreen(plain.windowNumber);
  hooks.exitFullScreen(plain.windowNumber);
  assert.equal(plain.inspect().toolbar, null);
  assert.deepEqual(hooks.observedNotifications(plain.windowNumber), []);

  // Closing the window releases its chrome, which stops observing.
  assert.equal(hooks.observedNotifications(a.windowNumber).length, 3);
  hooks.closeWindow(a.windowNumber);
  assert.deepEqual(hooks.observedNotifications(a.windowNumber), []);
  assert.equal(hooks.observedNotifications(b.windowNumber).length, 3);
});

function inWorker(handleBytes, args) {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const framlet = require(workerData.addonPath);
    const handle = Buffer.from(workerData.handle);
    const rest = workerData.args;
    try {
      framlet.configure(handle, ...rest);
      parentPort.postMessage({ ok: true });
    } catch (err) {
      parentPort.postMessage({ name: err.constructor.name, code: err.code, message: err.message });
    }`;
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: { addonPath, handle: handleBytes, args } });
    const timer = setTimeout(() => {
      worker.terminate();
      reject(new Error('worker did not answer in time'));
    }, 20000);
    worker.once('message', (m) => {
      clearTimeout(timer);
      worker.terminate().then(() => resolve(m));
    });
    worker.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

test('calls from a worker thread are refused before the window is touched', async () => {
  const w = newWindow();
  const before = w.inspect();
  const bytes = Uint8Array.from(w.handle);
  const cases = [
    [[], { name: 'Error', code: 'ERR_WINDOW_THREAD', message: 'Window chrome requires the AppKit main thread' }],
    [[true], { name: 'Error', code: 'ERR_WINDOW_THREAD', message: 'Window chrome requires the AppKit main thread' }],
  ];
  for (const [args, expected] of cases) {
    assert.deepEqual(await inWorker(bytes, args), expected);
  }
  // The handle's shape is checked first, on any thread.
  assert.deepEqual(await inWorker(new Uint8Array(4), []), { name: 'TypeError', code: handleError[0], message: handleError[1] });
  assert.deepEqual(w.inspect(), before);
});
