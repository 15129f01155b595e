// Start-up, the command loop and its framing, heartbeat and exit codes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  Helper, FLAGS_CHANGED, KEY_DOWN, b64, deliverableHelperBinary, sleep, withDeadline,
} from './helper-harness.mjs';

const cmd = (command, requestId, extra = {}) => JSON.stringify({ kind: 'command', command, requestId, ...extra });

test('start-up reports secure input, trust and the reconciled key state in order', async () => {
  const h = await Helper.start({
    setup: [
      ['set_secure_input', { enabled: true }],
      ['set_trusted', { trusted: true }],
      ['set_keys_down', { keyCodes: [0, 57, 63] }], // only 0 is queried
      ['set_flags', { flags: 0x100000 | 0x10 }], // right command held before start
    ],
  });
  try {
    assert.deepEqual(
      h.lines.map((l) => l.event),
      ['secure_input_state', 'accessibility_status', 'physical_state'],
    );
    assert.deepEqual(h.lines[0].payload, { enabled: true });
    assert.deepEqual(h.lines[1].payload, { trusted: true });
    const state = h.lines[2].payload;
    assert.equal(state.seq, 1);
    assert.equal(state.source, 'modifierResync');
    assert.deepEqual(state.pressedKeyCodes, [0, 54]);
    assert.equal(state.modifiers.rightMeta, true);
    assert.deepEqual(state.desyncedModifiers, []);
    assert.equal(state.tapEnabled, true);
    assert.equal(state.secureInputEnabled, true);
    const status = await h.control('status');
    assert.equal(status.appPrepared, true);
    assert.equal(status.activityReason, 'Global keyboard event tap must respond promptly');
  } finally {
    await h.stop();
  }
});

test('every command gets one reply echoing its request id and name', async () => {
  const h = await Helper.start();
  try {
    const unknown = await h.request('Paste_Cmd_V');
    assert.deepEqual(
      { command: unknown.command, ok: unknown.ok, error: unknown.error, payload: unknown.payload },
      { command: 'Paste_Cmd_V', ok: false, error: 'unknown_command', payload: undefined },
    );
    for (const command of [
      'paste_cmd_v',
      'get_focused_element_info',
      'get_current_input_state',
      'insert_text',
      'submit_focused_input',
      'verify_paste',
      'get_frontmost_bundle_id',
      'get_active_url',
      'emoji_keyboard',
      'set_key_suppression_bindings',
    ]) {
      const reply = await h.request(command);
      assert.equal(reply.command, command);
      assert.equal(reply.kind, 'response');
      assert.equal(typeof reply.ok, 'boolean');
    }
    // The client matches by request id, so the helper accepts repeated ids.
    h.send('get_frontmost_bundle_id', undefined, 'same');
    h.send('get_frontmost_bundle_id', undefined, 'same');
    await h.waitUntil(() => h.lines.filter((l) => l.requestId === 'same').length === 2, 'two replies');
    // "/" is written escaped on the wire.
    h.send('get_active_url', undefined, 'a/b');
    const reply = await h.response('a/b');
    assert.match(reply.__raw, /"requestId":"a\\\/b"/);
  } finally {
    await h.stop();
  }
});

test('invalid lines get no reply, only a line on standard error', async () => {
  const h = await Helper.start();
  try {
    const invalid = [
      JSON.stringify({ kind: 'command', command: 'get_active_url' }), // no requestId
      cmd('get_active_url', 'x1', { kind: 'event' }),
      cmd('set_key_suppression_bindings', 'x2', { payload: { suppressionBindings: 'key' } }),
      cmd('get_active_url', 'x3', { payload: { textBase64: 7 } }),
      'not json',
    ];
    h.write(invalid.map((l) => l + '\n').join(''));
    // A payload holding null is the same as none.
    const ok = await h.response(h.send('insert_text', null));
    assert.equal(ok.ok, true);
    await h.waitUntil(
      () => invalid.every((l) => h.stderr.includes(`Invalid helper command line: ${l}\n`)),
      'stderr lines',
    );
    assert.ok(!h.lines.some((l) => ['x1', 'x2', 'x3'].includes(l.requestId)));
  } finally {
    await h.stop();
  }
});

test('framing: lines across reads, CRLF, blank lines and an unterminated tail', async () => {
  const h = await Helper.start();
  try {
    // Two commands in one read, handled in order.
    h.write(cmd('get_frontmost_bundle_id', 'one') + '\n' + cmd('get_frontmost_bundle_id', 'two') + '\n');
    await h.response('two');
    const ids = h.lines.filter((l) => l.kind === 'response').map((l) => l.requestId);
    assert.deepEqual(ids.slice(-2), ['one', 'two']);

    // A command cut inside a two-byte character: nothing is lost.
    const split = Buffer.from(cmd('get_frontmost_bundle_id', 'caf\u00e9') + '\r\n', 'utf8');
    const cut = split.indexOf(0xc3) + 1;
    h.write(split.subarray(0, cut));
    await sleep(100);
    h.write(split.subarray(cut));
    await h.response('caf\u00e9');

    // Blank and carriage-return-only lines are skipped silently.
    h.write('\n\r\n\r\r\n');
    // A line that is not UTF-8 is reported; the other lines of the same read
    // are still handled.
    const from = h.lines.length;
    h.write(Buffer.concat([
      Buffer.from(cmd('get_active_url', 'before-bad') + '\n'),
      Buffer.from(cmd('get_active_url', 'b\xffd') + '\n', 'latin1'),
      Buffer.from(cmd('get_active_url', 'after-bad') + '\n'),
    ]));
    await h.response('after-bad');
    await h.waitUntil(() => h.stderr.includes('Invalid helper command line: '), 'invalid line');
    assert.equal(h.stderr.split('\n').filter(Boolean).length, 1);
    assert.deepEqual(h.lines.slice(from).map((l) => l.requestId), ['before-bad', 'after-bad']);

    // A last line without a line feed is never handled, even at end of input.
    h.write(cmd('get_frontmost_bundle_id', 'tail'));
    h.child.stdin.end();
    await sleep(200);
    assert.ok(!h.lines.some((l) => l.requestId === 'tail'));
    // The helper keeps running after its input closed.
    await h.key(KEY_DOWN, 4);
    assert.equal(h.events('physical_state').at(-1).payload.source, 'keyDown');
  } finally {
    await h.stop();
  }
});

test('heartbeat every 30 s on the clock, after its physical_state, also after stdin closes', async () => {
  const h = await Helper.start({ manualClock: true });
  try {
    h.child.stdin.end();
    await h.control('advance', { ms: 29_999 });
    assert.equal(h.events('heartbeat').length, 0);

    await h.control('set_keys_down', { keyCodes: [4] });
    await h.control('set_secure_input', { enabled: true });
    const from = h.lines.length;
    await h.control('advance', { ms: 1 });
    assert.deepEqual(
      h.lines.slice(from).map((l) => l.event),
      ['secure_input_state', 'physical_state', 'heartbeat'],
    );
    const [, state, beat] = h.lines.slice(from);
    assert.equal(state.payload.source, 'heartbeat');
    assert.deepEqual(state.payload.pressedKeyCodes, [4]);
    assert.deepEqual(beat.payload, { tapEnabled: true });

    // The heartbeat reports a disabled tap and leaves it so.
    await h.control('disable_tap', { reason: 'timeout', notify: false });
    await h.control('advance', { ms: 30_000 });
    assert.deepEqual(h.events('heartbeat').at(-1).payload, { tapEnabled: false });
    assert.equal((await h.control('status')).tapEnabled, false);
    assert.equal(h.events('heartbeat').length, 2);
  } finally {
    await h.stop();
  }
});

test('VANTRO_FN_DEBUG turns debug lines on only for exactly "1"', async () => {
  const on = await Helper.start({ env: { VANTRO_FN_DEBUG: '1' } });
  try {
    const first = on.lines[0];
    assert.equal(first.kind, 'log');
    assert.equal(first.level, 'debug');
    assert.equal(first.message, '[vantro-ai-helper] secureInput');
    assert.equal(first.fields.kind, 'secureInput');
    assert.equal(first.fields.enabled, '0');
    assert.equal(first.fields.seq, '1');
    assert.match(first.fields.timestampMs, /^\d+$/);
    assert.ok(Math.abs(Number(first.fields.timestampMs) - Date.now()) < 60_000);
    await on.key(FLAGS_CHANGED, 4, 0);
    assert.equal(on.logs('flagsChanged').at(-1).fields.seq, '2');
  } finally {
    await on.stop();
  }
  for (const value of ['true', '01', '1 ']) {
    const off = await Helper.start({ env: { VANTRO_FN_DEBUG: value } });
    try {
      await off.key(FLAGS_CHANGED, 56, 0x20000 | 0x2);
      assert.ok(!off.lines.some((l) => l.kind === 'log'), value);
    } finally {
      await off.stop();
    }
  }
});

test('a tap that cannot be created exits 1 with one fatal record on stderr', async () => {
  const h = await Helper.start({ setup: [['set_tap_creation_fails', { fails: true }]], waitReady: false });
  const { code } = await withDeadline(h.exited, 'exit');
  assert.equal(code, 1);
  assert.equal(h.lines.length, 0);
  const lines = h.stderr.split('\n');
  assert.equal(lines.length, 2);
  assert.equal(lines[1], '');
  assert.deepEqual(JSON.parse(lines[0]), {
    kind: 'fatal_error',
    code: 'event_tap_create_failed',
    message: 'Failed to create event tap',
    expectedEnvironmentFailure: true,
  });
});

test('SIGTERM ends the helper with status 0', async () => {
  const h = await Helper.start();
  h.send('insert_text', { textBase64: b64('x') });
  const { code, signal } = await h.stop();
  assert.equal(code, 0);
  assert.equal(signal, null);
});

test('a line over 1 MiB is refused with a short escaped echo and the next line is read', async () => {
  const h = await Helper.start();
  try {
    const head = '{"kind":"command","command":"\x1b[2J\u00e9';
    h.write(head);
    for (let i = 0; i < 5; i++) h.write('y'.repeat(512 * 1024)); // no line feed yet
    await h.waitUntil(() => h.stderr.includes('Invalid helper command line: '), 'refusal');
    h.write('more of it\n' + cmd('get_frontmost_bundle_id', 'after') + '\n');
    await h.response('after');
    const shown = '{"kind":"command","command":"\\x1b[2J\u00e9' + 'y'.repeat(200 - Buffer.byteLength(head));
    assert.equal(h.stderr, `Invalid helper command line: ${shown}... (over 1048576 bytes)\n`);
  } finally {
    await h.stop();
  }
});

test('the helper ends with status 0 when the reader of its output goes away', async () => {
  const h = await Helper.start();
  h.child.stdout.destroy();
  // Output goes on: every command reply and key event writes a line.
  for (let i = 0; i < 20 && h.child.exitCode === null; i++) {
    h.send('get_frontmost_bundle_id');
    await sleep(20);
  }
  const result = await withDeadline(h.exited, 'helper exit');
  assert.deepEqual(result, { code: 0, signal: null });
  assert.match(h.stderr, /Standard output is closed/);
});

test('the deliverable has no control channel: VANTRO_HELPER_TEST_FD is ignored', async () => {
  const child = spawn(deliverableHelperBinary, [], {
    stdio: ['pipe', 'pipe', 'pipe', 'pipe'],
    env: { ...process.env, VANTRO_HELPER_TEST_FD: '3' },
  });
  let stdout = '';
  let channel = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stdio[3].on('data', (d) => (channel += d));
  child.stdio[3].on('error', () => {});
  child.stdio[3].write(JSON.stringify({ id: 1, op: 'status' }) + '\n');
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  // Start-up runs without waiting for a `start` on the channel.
  const deadline = Date.now() + 5000;
  while (!stdout.includes('"physical_state"') && Date.now() < deadline) await sleep(20);
  child.kill('SIGTERM');
  assert.deepEqual(await withDeadline(exited, 'helper exit'), { code: 0, signal: null });
  assert.match(stdout, /"secure_input_state"/);
  assert.match(stdout, /"physical_state"/);
  assert.equal(channel, '');
});
