// Posted key sequences and text insertion through the pasteboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Helper, b64, dataEntry } from './helper-harness.mjs';

const PLAIN = 'public.utf8-plain-text';
const TRANSIENT = 'org.nspasteboard.TransientType';

const keys = (events) => events.map((e) => [e.keyCode, e.keyDown ? 'down' : 'up', e.flags]);

test('paste, return and emoji sequences post marked events and answer', async () => {
  const h = await Helper.start({ manualClock: true });
  try {
    assert.equal((await h.request('paste_cmd_v')).ok, true);
    const paste = (await h.control('take_posted')).events;
    assert.deepEqual(keys(paste), [[55, 'down', 0], [9, 'down', 0x100000], [9, 'up', 0x100000], [55, 'up', 0]]);
    const marker = paste[0].userData;

    assert.equal((await h.request('submit_focused_input')).ok, true);
    assert.deepEqual(keys((await h.control('take_posted')).events), [[36, 'down', 0], [36, 'up', 0]]);

    // Emoji picker: fn release at once, the picker 0.05 s later.
    const id = h.send('emoji_keyboard');
    await h.sync();
    const release = (await h.control('take_posted')).events;
    assert.deepEqual(release, [{ keyCode: 63, keyDown: false, flags: 0, userData: marker, flagsChanged: true }]);
    await h.control('advance', { ms: 49 });
    assert.ok(!h.lines.some((l) => l.requestId === id));
    await h.control('advance', { ms: 1 });
    assert.equal((await h.response(id)).ok, true);
    const picker = (await h.control('take_posted')).events;
    assert.deepEqual(keys(picker), [
      [59, 'down', 0], [55, 'down', 0x40000], [49, 'down', 0x140000],
      [49, 'up', 0x140000], [55, 'up', 0x40000], [59, 'up', 0],
    ]);
    assert.ok(picker.every((e) => e.userData === marker && !e.flagsChanged));
  } finally {
    await h.stop();
  }
});

test('a sequence that cannot be posted answers post_failed and stops there', async () => {
  const h = await Helper.start({ manualClock: true });
  try {
    await h.control('fail_posts_after', { after: 1 });
    const paste = await h.request('paste_cmd_v');
    assert.deepEqual([paste.ok, paste.error], [false, 'post_failed']);
    assert.equal((await h.control('take_posted')).events.length, 1);

    await h.control('fail_posts_after', { after: 0 });
    const submit = await h.request('submit_focused_input');
    assert.deepEqual([submit.ok, submit.error], [false, 'post_failed']);

    // The fn release may fail too; the picker is still tried.
    const id = h.send('emoji_keyboard');
    await h.sync();
    await h.control('advance', { ms: 50 });
    const emoji = await h.response(id);
    assert.deepEqual([emoji.ok, emoji.error], [false, 'post_failed']);
  } finally {
    await h.stop();
  }
});

test('insert_text pastes the text and restores the archivable pasteboard 0.5 s later', async () => {
  const h = await Helper.start({ manualClock: true });
  const saved = [
    [dataEntry(PLAIN, 'old text'), { type: 'public.rtf', data: b64('{\\rtf1 old}') }],
    // Names with blanks cannot be archived: the item is lost.
    [dataEntry('Apple Web Archive pasteboard type', 'x'), dataEntry('iOS rich content paste pasteboard type', 'y')],
    [
      { type: 'com.example.list', plist: ['a', 1] },
      { type: 'com.example.nothing' }, // gives neither bytes nor a property list
      dataEntry('.hidden', 'z'),
      dataEntry('a..b', 'z'),
      dataEntry('com.example-app.data', 'kept'),
    ],
  ];
  try {
    await h.control('set_pasteboard', { items: saved });
    const id = h.send('insert_text', { textBase64: b64('h\u00e9llo / w\u00f6rld') });
    await h.sync();
    const writes = (await h.control('take_pasteboard_writes')).writes;
    assert.deepEqual(writes, [
      { items: [[dataEntry(PLAIN, 'h\u00e9llo / w\u00f6rld'), { type: TRANSIENT, data: '' }]], currentHostOnly: true },
    ]);
    assert.deepEqual(keys((await h.control('take_posted')).events).map(([k]) => k), [55, 9, 9, 55]);

    await h.control('advance', { ms: 400 });
    // Reader-thread commands overtake the pending insertion.
    assert.equal((await h.request('get_frontmost_bundle_id')).ok, true);
    assert.ok(!h.lines.some((l) => l.requestId === id));
    await h.control('advance', { ms: 100 });
    const reply = await h.response(id);
    assert.deepEqual([reply.ok, 'payload' in reply, 'error' in reply], [true, false, false]);
    assert.deepEqual((await h.control('get_pasteboard')).items, [
      saved[0],
      [saved[2][0], saved[2][4]],
    ]);

    // An empty pasteboard is empty again afterwards; the empty text is pasted.
    await h.control('set_pasteboard', { items: [] });
    await h.control('take_pasteboard_writes');
    const empty = h.send('insert_text');
    await h.sync();
    await h.control('advance', { ms: 500 });
    assert.equal((await h.response(empty)).ok, true);
    // Only the transient write: an empty archive restores by clearing.
    assert.deepEqual((await h.control('take_pasteboard_writes')).writes.map((w) => w.items), [
      [[{ type: PLAIN, data: '' }, { type: TRANSIENT, data: '' }]],
    ]);
    assert.deepEqual((await h.control('get_pasteboard')).items, []);
  } finally {
    await h.stop();
  }
});

test('insert_text failures: invalid payload, failed write, failed paste', async () => {
  const h = await Helper.start({ manualClock: true });
  const original = [[dataEntry(PLAIN, 'mine')]];
  try {
    await h.control('set_pasteboard', { items: original });
    for (const bad of ['aGk=\n', 'aGk', '/w==']) {
      const reply = await h.request('insert_text', { textBase64: bad });
      assert.deepEqual([reply.ok, reply.error], [false, 'invalid_payload'], bad);
    }
    assert.deepEqual((await h.control('take_pasteboard_writes')).writes, []);
    assert.deepEqual((await h.control('take_posted')).events, []);

    // The transient write fails: restored at once, nothing pasted.
    await h.control('fail_pasteboard_writes', { count: 1 });
    const write = await h.request('insert_text', { textBase64: b64('hi') });
    assert.deepEqual([write.ok, write.error], [false, 'write_failed']);
    assert.deepEqual((await h.control('get_pasteboard')).items, original);
    assert.deepEqual((await h.control('take_posted')).events, []);

    // The paste fails half way: still restored, after the usual delay.
    await h.control('fail_posts_after', { after: 2 });
    const id = h.send('insert_text', { textBase64: b64('hi') });
    await h.sync();
    assert.ok(!h.lines.some((l) => l.requestId === id));
    await h.control('advance', { ms: 500 });
    const post = await h.response(id);
    assert.deepEqual([post.ok, post.error], [false, 'post_failed']);
    assert.deepEqual((await h.control('get_pasteboard')).items, original);
  } finally {
    await h.stop();
  }
});
