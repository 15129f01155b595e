// The keyboard tap: key-state tracking, tap resets, secure input, debug lines
// and key suppression.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Helper, KEY_DOWN, KEY_UP, FLAGS_CHANGED, CMD, FN } from './helper-harness.mjs';

const lastState = (h) => h.events('physical_state').at(-1).payload;

test('key events update the record and each sends one physical_state', async () => {
  const h = await Helper.start();
  try {
    const seq0 = lastState(h).seq;
    const steps = [
      // [event, expected pressed, expected desynced]
      [[KEY_DOWN, 0, 0], [0], []],
      [[FLAGS_CHANGED, 54, CMD | 0x10], [0, 54], []], // right command
      [[KEY_UP, 0, CMD | 0x10], [54], []],
      [[FLAGS_CHANGED, 54, 0], [], []],
      // Flags claim command while the record holds neither command key.
      [[KEY_DOWN, 1, CMD], [1], ['meta']],
      [[KEY_UP, 1, 0], [], []],
      // Caps lock is reported but never tracked.
      [[FLAGS_CHANGED, 57, 0x10000], [], []],
    ];
    for (const [i, [event, pressed, desynced]] of steps.entries()) {
      const reply = await h.key(...event);
      assert.deepEqual(reply.passed, true);
      const state = lastState(h);
      assert.equal(state.seq, seq0 + i + 1);
      assert.deepEqual(state.pressedKeyCodes, pressed, `step ${i}`);
      assert.deepEqual(state.desyncedModifiers, desynced, `step ${i}`);
    }
    await h.key(FLAGS_CHANGED, 54, CMD | 0x10);
    assert.deepEqual(
      { meta: lastState(h).modifiers.meta, rightMeta: lastState(h).modifiers.rightMeta, leftMeta: lastState(h).modifiers.leftMeta },
      { meta: true, rightMeta: true, leftMeta: false },
    );

    // A flagsChanged of a key that is no modifier sends nothing.
    const count = h.events('physical_state').length;
    await h.key(FLAGS_CHANGED, 4, 0);
    assert.equal(h.events('physical_state').length, count);
  } finally {
    await h.stop();
  }
});

test('fn with an arrow that changes code on release leaves nothing held', async () => {
  const h = await Helper.start();
  try {
    await h.key(FLAGS_CHANGED, 63, FN);
    await h.key(KEY_DOWN, 115, FN); // Home while fn is held
    assert.deepEqual(lastState(h).pressedKeyCodes, [63, 115]);
    await h.key(FLAGS_CHANGED, 63, 0);
    assert.deepEqual(lastState(h).pressedKeyCodes, [115]);
    await h.key(KEY_UP, 123, 0); // released as left arrow
    assert.deepEqual(lastState(h).pressedKeyCodes, []);

    // fn with its flag inserts only its own code; without it both go.
    await h.key(FLAGS_CHANGED, 179, FN);
    assert.deepEqual(lastState(h).pressedKeyCodes, [179]);
    await h.key(FLAGS_CHANGED, 63, FN);
    assert.deepEqual(lastState(h).pressedKeyCodes, [63]);
    await h.key(FLAGS_CHANGED, 179, 0);
    assert.deepEqual(lastState(h).pressedKeyCodes, []);
  } finally {
    await h.stop();
  }
});

test('events carrying the helper\'s marker pass untouched; other user data is the user\'s', async () => {
  const h = await Helper.start();
  try {
    await h.request('set_key_suppression_bindings', { suppressionBindings: [{ type: 'key', keyCodes: [9, 55] }] });
    await h.request('paste_cmd_v');
    const posted = (await h.control('take_posted')).events;
    assert.equal(posted.length, 4);
    const marker = posted[0].userData;
    assert.ok(posted.every((e) => e.userData === marker));
    assert.ok(marker > 0 && marker < 2 ** 48);

    const count = h.events('physical_state').length;
    for (const e of posted) {
      const reply = await h.key(e.keyDown ? KEY_DOWN : KEY_UP, e.keyCode, e.flags, { userData: marker });
      assert.equal(reply.passed, true);
    }
    assert.equal(h.events('physical_state').length, count);

    const reply = await h.key(KEY_DOWN, 9, 0, { userData: marker + 1 });
    assert.equal(reply.passed, false);
    assert.deepEqual(lastState(h).pressedKeyCodes, [9]);
  } finally {
    await h.stop();
  }
});

test('a disabled tap is re-enabled, reported and the record rebuilt from the system', async () => {
  const h = await Helper.start();
  try {
    for (const [reason, wire] of [
      ['timeout', 'disabled_by_timeout'],
      ['userInput', 'disabled_by_user_input'],
    ]) {
      await h.key(KEY_DOWN, 0); // released while the tap was off
      await h.control('set_keys_down', { keyCodes: [2] });
      await h.control('set_flags', { flags: 0 });
      const from = h.lines.length;
      await h.control('disable_tap', { reason });
      const [tapState, state] = h.lines.slice(from);
      assert.deepEqual(tapState.payload, { reason: wire, enabled: true });
      assert.equal(state.payload.source, 'tapReset');
      assert.deepEqual(state.payload.pressedKeyCodes, [2]);
      assert.equal(state.payload.tapEnabled, true);
      assert.equal((await h.control('status')).tapEnabled, true);
      await h.key(KEY_UP, 2);
    }
  } finally {
    await h.stop();
  }
});

test('secure input changes are sent at the next tap callback, once', async () => {
  const h = await Helper.start();
  try {
    await h.control('set_secure_input', { enabled: true });
    let from = h.lines.length;
    await h.key(KEY_DOWN, 0);
    assert.deepEqual(h.lines.slice(from).map((l) => l.event), ['secure_input_state', 'physical_state']);
    assert.deepEqual(h.lines[from].payload, { enabled: true });
    assert.equal(lastState(h).secureInputEnabled, true);
    from = h.lines.length;
    await h.key(KEY_UP, 0);
    assert.equal(h.events('secure_input_state', from).length, 0);
  } finally {
    await h.stop();
  }
});

test('debug lines from the tap', async () => {
  const h = await Helper.start({ env: { VANTRO_FN_DEBUG: '1' } });
  try {
    // A plain letter without modifiers and fn up writes no key line.
    await h.key(KEY_DOWN, 0);
    await h.key(KEY_UP, 0);
    assert.equal(h.logs('keyDown').length + h.logs('keyUp').length, 0);

    await h.key(KEY_DOWN, 9, CMD, { autorepeat: 1 });
    const down = h.logs('keyDown').at(-1).fields;
    assert.deepEqual(
      { ...down, timestampMs: undefined, seq: undefined },
      {
        repeat: '1', flags: '0x100000', containsFn: '0', fnIsDown: '0', trackedFnChord: '0',
        kind: 'keyDown', timestampMs: undefined, seq: undefined,
      },
    );
    await h.key(KEY_UP, 9, 0);
    await h.key(KEY_UP, 123, 0); // a navigation key is always logged
    assert.equal(h.logs('keyUp').length, 1);

    await h.key(FLAGS_CHANGED, 63, FN);
    await h.key(KEY_DOWN, 115, FN);
    await h.key(FLAGS_CHANGED, 63, 0);
    await h.key(KEY_UP, 123, 0);
    const fnUp = h.logs('keyUp').at(-1).fields;
    assert.equal(fnUp.trackedFnChord, '1');
    assert.equal(fnUp.fnIsDown, '0');
    const flags = h.logs('flagsChanged').at(-1).fields;
    assert.deepEqual([flags.flags, flags.containsFn, flags.fnIsDown], ['0x0', '0', '1']);

    await h.key(KEY_DOWN, 4);
    await h.control('set_flags', { flags: FN });
    await h.control('disable_tap', { reason: 'userInput' });
    const disabled = h.logs('tapDisabled').at(-1).fields;
    assert.deepEqual([disabled.type, disabled.fnIsDown, disabled.pressedKeyCount], ['userInput', '1', '1']);

    const seqs = h.lines.filter((l) => l.kind === 'log').map((l) => Number(l.fields.seq));
    assert.deepEqual(seqs, seqs.map((_, i) => i + 1));
  } finally {
    await h.stop();
  }
});

test('key binding swallows press, repeat and release; a new list replaces it', async () => {
  const h = await Helper.start();
  try {
    await h.request('set_key_suppression_bindings', { suppressionBindings: [{ type: 'key', keyCodes: [49] }] });
    const results = [];
    for (const [type, extra] of [[KEY_DOWN, {}], [KEY_DOWN, { autorepeat: 1 }], [KEY_UP, {}]]) {
      results.push((await h.key(type, 49, 0, extra)).passed);
    }
    assert.deepEqual(results, [false, false, false]);
    // Swallowed keys are still tracked and reported.
    assert.deepEqual(h.events('physical_state').slice(-3).map((e) => e.payload.pressedKeyCodes), [[49], [49], []]);

    // Dropped entries still answer ok; none of them suppresses anything.
    const reply = await h.request('set_key_suppression_bindings', {
      suppressionBindings: [
        { type: 'Key', keyCodes: [49] },
        { type: 'key', keyCodes: [] },
        { type: 'combo', keyCodeGroups: [[49], []] },
        { type: 'mouse', keyCodes: [49] },
      ],
    });
    assert.equal(reply.ok, true);
    assert.equal(reply.payload, undefined);
    assert.equal((await h.key(KEY_DOWN, 49)).passed, true);
    await h.key(KEY_UP, 49);

    await h.request('set_key_suppression_bindings', { suppressionBindings: [{ type: 'key', keyCodes: [63, 179] }] });
    assert.equal((await h.key(FLAGS_CHANGED, 179, FN)).passed, false);
    assert.equal((await h.key(FLAGS_CHANGED, 179, 0)).passed, false);
    // Without payload every binding goes.
    await h.request('set_key_suppression_bindings');
    assert.equal((await h.key(FLAGS_CHANGED, 63, FN)).passed, true);
  } finally {
    await h.stop();
  }
});

test('combo binding follows the keys held before and after each event', async () => {
  const h = await Helper.start();
  try {
    await h.request('set_key_suppression_bindings', {
      suppressionBindings: [{ type: 'combo', keyCodeGroups: [[59, 62], [49]] }],
    });
    const sequence = [
      [FLAGS_CHANGED, 59, 0x40000 | 0x1, true], // control alone passes
      [KEY_DOWN, 49, 0x40000 | 0x1, false], // space with control held
      [FLAGS_CHANGED, 59, 0, false], // control released while space held
      [KEY_UP, 49, 0, true], // control is gone
    ];
    for (const [type, code, flags, passes] of sequence) {
      assert.equal((await h.key(type, code, flags)).passed, passes, `${type}/${code}`);
    }
  } finally {
    await h.stop();
  }
});
