// Focused element, input state, frontmost application, active URL and paste
// verification.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Helper, b64 } from './helper-harness.mjs';

const EDITOR = { pid: 42, bundleId: 'com.example.editor' };
const OWN_APP = { pid: 7, bundleId: 'ai.kavlo.desktop' };

// A frontmost application 42 whose focused element is `field`.
function world(field, { app = {}, elements = {}, systemWide = {} } = {}) {
  return {
    applications: { 42: 'app', 7: 'app' },
    systemWide: 'sys',
    elements: {
      app: field ? { AXFocusedUIElement: { ref: 'field' }, ...app } : app,
      ...(field ? { field } : {}),
      sys: systemWide,
      ...elements,
    },
  };
}

async function scene(h, field, opts = {}) {
  await h.control('set_frontmost', { app: opts.frontmost === undefined ? EDITOR : opts.frontmost });
  await h.control('set_ax', { world: world(field, opts) });
}

test('focused element info and input state by role and subrole', async () => {
  const h = await Helper.start();
  try {
    const cases = [
      [{}, { role: '', editable: false, multiline: false }],
      [{ AXSubrole: 'AXMultiLineTextArea' }, { role: '', subrole: 'AXMultiLineTextArea', editable: false, multiline: true }],
      [{ AXRole: 'AXTextArea', AXSubrole: 'AXPlain' }, { role: 'AXTextArea', subrole: 'AXPlain', editable: true, multiline: true }],
      [{ AXRole: 'AXSearchField' }, { role: 'AXSearchField', editable: true, multiline: false }],
      [{ AXRole: 'AXTextField', AXSubrole: 'AXMultiLineTextField' }, { role: 'AXTextField', subrole: 'AXMultiLineTextField', editable: true, multiline: true }],
      [{ AXRole: 'AXComboBox' }, { role: 'AXComboBox', editable: true, multiline: false }],
      [{ AXRole: 'AXWebArea' }, { role: 'AXWebArea', editable: false, multiline: false }],
      [{ AXRole: 7 }, { role: '', editable: false, multiline: false }], // not a string
    ];
    for (const [field, expected] of cases) {
      await scene(h, field);
      assert.deepEqual((await h.request('get_focused_element_info')).payload, expected);
      assert.deepEqual((await h.request('get_current_input_state')).payload, expected);
    }

    // No focused element anywhere.
    await scene(h, null);
    const info = await h.request('get_focused_element_info');
    assert.equal(info.ok, true);
    assert.ok(!('payload' in info));
    assert.deepEqual((await h.request('get_current_input_state')).payload, { error: 'no_focused_element' });

    // Without a frontmost application the system-wide focused element counts.
    await scene(h, null, {
      frontmost: null,
      systemWide: { AXFocusedUIElement: { ref: 'other' } },
      elements: { other: { AXRole: 'AXTextField' } },
    });
    assert.equal((await h.request('get_focused_element_info')).payload.role, 'AXTextField');
  } finally {
    await h.stop();
  }
});

test('warm-up: the tree is opened on the focused element and answered 0.03 s later', async () => {
  const h = await Helper.start({ manualClock: true });
  try {
    await scene(h, { AXRole: 'AXTextField' });
    const id = h.send('get_focused_element_info');
    await h.sync();
    await h.control('advance', { ms: 29 });
    assert.ok(!h.lines.some((l) => l.requestId === id));
    await h.control('advance', { ms: 1 });
    assert.equal((await h.response(id)).payload.role, 'AXTextField');
    assert.deepEqual((await h.control('take_ax_writes')).writes, [
      { element: 'field', attribute: 'AXEnhancedUserInterface', value: true },
    ]);

    // No focused element: the application element itself gets the attribute.
    await scene(h, null);
    const state = h.send('get_current_input_state');
    await h.sync();
    await h.control('advance', { ms: 30 });
    assert.deepEqual((await h.response(state)).payload, { error: 'no_focused_element' });
    assert.deepEqual((await h.control('take_ax_writes')).writes, [
      { element: 'app', attribute: 'AXEnhancedUserInterface', value: true },
    ]);

    // The desktop application itself in front: at once, nothing written.
    await scene(h, { AXRole: 'AXTextArea' }, { frontmost: OWN_APP });
    const own = await h.request('get_focused_element_info');
    assert.equal(own.payload.role, 'AXTextArea');
    const verified = await h.request('verify_paste', { textBase64: b64('') });
    assert.equal(verified.payload.hasInsertionPoint, true);
    assert.deepEqual((await h.control('take_ax_writes')).writes, []);
  } finally {
    await h.stop();
  }
});

test('frontmost bundle id', async () => {
  const h = await Helper.start();
  try {
    for (const [app, expected] of [
      [EDITOR, { bundleId: 'com.example.editor' }],
      [{ pid: 3, bundleId: '' }, undefined],
      [{ pid: 3 }, undefined],
      [null, undefined],
    ]) {
      await h.control('set_frontmost', { app });
      const reply = await h.request('get_frontmost_bundle_id');
      assert.equal(reply.ok, true);
      assert.deepEqual(reply.payload, expected);
    }
  } finally {
    await h.stop();
  }
});

test('active URL from the window document or the first web area within six levels', async () => {
  const h = await Helper.start();
  // A chain of `depth` groups below the window, the last one a web area.
  const chain = (depth, webArea) => {
    const elements = {};
    let parent = 'win';
    for (let i = 1; i <= depth; i++) {
      elements[parent] = { ...(elements[parent] ?? {}), AXChildren: { refs: [`n${i}`] } };
      elements[`n${i}`] = i === depth ? { AXRole: 'AXWebArea', ...webArea } : { AXRole: 'AXGroup' };
      parent = `n${i}`;
    }
    return elements;
  };
  const url = async (elements, opts = {}) => {
    await scene(h, null, { app: { AXFocusedWindow: { ref: 'win' } }, elements, ...opts });
    return (await h.request('get_active_url')).payload;
  };
  try {
    const doc = { AXDocument: 'https://example.test/a' };
    assert.deepEqual(await url({ win: { AXDocument: 'file:///tmp/x.txt' } }), { url: 'file:///tmp/x.txt' });
    const four = chain(4, doc);
    four.win.AXDocument = '';
    assert.deepEqual(await url(four), { url: 'https://example.test/a' });
    assert.deepEqual(await url(chain(6, doc)), { url: 'https://example.test/a' });
    assert.equal(await url(chain(7, doc)), undefined);
    // The first web area in depth-first order decides, even without a document.
    assert.equal(
      await url({
        win: { AXChildren: { refs: ['g', 'w2'] } },
        g: { AXRole: 'AXGroup', AXChildren: { refs: ['w1'] } },
        w1: { AXRole: 'AXWebArea' },
        w2: { AXRole: 'AXWebArea', ...doc },
      }),
      undefined,
    );
    assert.equal(await url({ win: { AXDocument: { fail: true } } }), undefined);
    // No frontmost application: the system-wide focused application.
    assert.deepEqual(
      await url(
        { other: { AXFocusedWindow: { ref: 'win' } }, win: doc },
        { frontmost: null, systemWide: { AXFocusedApplication: { ref: 'other' } } },
      ),
      { url: 'https://example.test/a' },
    );
  } finally {
    await h.stop();
  }
});

test('verify_paste verdicts', async () => {
  const h = await Helper.start();
  const editable = { AXRole: 'AXTextArea' };
  const skinToneThumb = '\u{1F44D}\u{1F3FD}';
  const cases = [
    // [name, field, expected text, expected fields]
    ['line breaks vanish on both sides', { ...editable, AXValue: 'xa\r\nby' }, 'a\nb',
      { verified: true, contentIncludes: true, fieldValueLength: 5 }],
    ['value without the line break', { ...editable, AXValue: 'ab' }, 'a\nb', { verified: true, contentIncludes: true }],
    ['invisible marks are ignored', { ...editable, AXValue: 'he\u200bllo\ufeff' }, 'hello', { verified: true }],
    ['case matters', { ...editable, AXValue: 'Hello' }, 'hello', { verified: false, contentIncludes: false }],
    ['decomposed accent equals precomposed', { ...editable, AXValue: 'cafe\u0301' }, 'caf\u00e9', { verified: true }],
    ['selection equal to the text', { ...editable, AXValue: 'other', AXSelectedText: 'hi' }, 'hi',
      { verified: true, contentIncludes: false, selectedTextMatches: true }],
    ['not editable even though it contains the text', { AXRole: 'AXWebArea', AXValue: 'hello' }, 'hello',
      { verified: false, editable: false, contentIncludes: true }],
    ['empty text with an empty selection', { ...editable, AXValue: 'abc', AXSelectedText: '' }, '',
      { verified: true, contentIncludes: false, selectedTextMatches: true }],
    ['empty text is never contained', { ...editable, AXValue: 'abc' }, '', { verified: false, contentIncludes: false }],
    ['one emoji with skin tone', { ...editable, AXValue: skinToneThumb }, skinToneThumb, { verified: true, fieldValueLength: 1 }],
  ];
  try {
    for (const [name, field, text, expected] of cases) {
      await scene(h, field);
      const reply = await h.request('verify_paste', { textBase64: b64(text) });
      assert.equal(reply.ok, true, name);
      assert.equal(reply.payload.hasFocusedApp, true, name);
      assert.equal(reply.payload.hasInsertionPoint, true, name);
      for (const [k, v] of Object.entries(expected)) assert.equal(reply.payload[k], v, `${name}: ${k}`);
    }

    // A field without a value has no length key, not a zero.
    await scene(h, { AXRole: 'AXTextField', AXSubrole: 'AXSecureTextField' });
    assert.deepEqual((await h.request('verify_paste', { textBase64: b64('x') })).payload, {
      verified: false, hasFocusedApp: true, hasInsertionPoint: true, editable: true,
      contentIncludes: false, selectedTextMatches: false, role: 'AXTextField', subrole: 'AXSecureTextField',
    });

    // An element but no focused application.
    await scene(h, null, {
      frontmost: null,
      systemWide: { AXFocusedUIElement: { ref: 'f' } },
      elements: { f: { ...editable, AXValue: 'hi' } },
    });
    const noApp = (await h.request('verify_paste', { textBase64: b64('hi') })).payload;
    assert.deepEqual([noApp.hasFocusedApp, noApp.hasInsertionPoint, noApp.contentIncludes, noApp.verified],
      [false, true, true, false]);

    // No element: only hasFocusedApp can be true.
    await scene(h, null);
    assert.deepEqual((await h.request('verify_paste', { textBase64: b64('hi') })).payload, {
      verified: false, hasFocusedApp: true, hasInsertionPoint: false, editable: false,
      contentIncludes: false, selectedTextMatches: false,
    });

    // Text that does not decode: the error sits inside the payload.
    await scene(h, { ...editable, AXValue: 'hi' });
    for (const bad of ['aGk', 'aGk=\n', '/w==']) {
      const reply = await h.request('verify_paste', { textBase64: bad });
      assert.equal(reply.ok, true);
      assert.deepEqual(reply.payload, {
        verified: false, hasFocusedApp: false, hasInsertionPoint: false, editable: false,
        contentIncludes: false, selectedTextMatches: false, error: 'invalid_payload',
      });
    }
  } finally {
    await h.stop();
  }
});
