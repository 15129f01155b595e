// SentencePiece models inside the addon, where gRPC's libprotobuf is loaded
// too: the on-device recognisers' tokenizer loader gives the reference
// encoder's ids for a model trained by spm_train, and bad files are errors.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { addon, addonPath } from './addon.mjs';

// A GGUF file holding only metadata: [key, type, payload] with payload
// already encoded.
const GGUF_UINT8 = 0;
const GGUF_STRING = 8;
const GGUF_ARRAY = 9;
function u32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n);
  return b;
}
function u64(n) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(n));
  return b;
}
const str = (s) => Buffer.concat([u64(Buffer.byteLength(s)), Buffer.from(s)]);
const u8Array = (bytes) => Buffer.concat([u32(GGUF_ARRAY), u32(GGUF_UINT8), u64(bytes.length), bytes]);
function writeGguf(file, entries) {
  const kvs = entries.map(([key, value]) => Buffer.concat([str(key), value]));
  fs.writeFileSync(file, Buffer.concat([Buffer.from('GGUF'), u32(3), u64(0), u64(kvs.length), ...kvs]));
}

function hasTool(name) {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const TEXTS = ['hello world', 'the kavlo notes app writes meeting notes', 'Zürich café, 東京', '', '  spaced   out  '];

test('a SentencePiece model loads and encodes inside the addon', { skip: !hasTool('spm_train') && 'spm_train is not installed' }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spm-addon-'));
  try {
    assert.match(fs.readFileSync('/proc/self/maps', 'utf8'), /libprotobuf\.so/, 'libprotobuf is not loaded');
    const corpus = path.join(dir, 'corpus.txt');
    fs.writeFileSync(corpus, Array.from({ length: 20 }, (_, i) =>
      `hello world this is dictation ${i}\nthe kavlo notes app writes meeting notes in Zürich\n`).join(''));
    execFileSync('spm_train', [`--input=${corpus}`, `--model_prefix=${path.join(dir, 'm')}`, '--vocab_size=320', '--hard_vocab_limit=false',
      '--model_type=bpe', '--character_coverage=1.0', '--byte_fallback=true', '--minloglevel=2'], { stdio: 'ignore' });
    const model = fs.readFileSync(path.join(dir, 'm.model'));
    const file = path.join(dir, 'tok.gguf');
    writeGguf(file, [['general.architecture', Buffer.concat([u32(GGUF_STRING), str('parakeet')])],
      ['tokenizer.spm.model_bytes', u8Array(model)]]);
    for (const text of TEXTS) {
      const expected = execFileSync('spm_encode', [`--model=${path.join(dir, 'm.model')}`, '--output_format=id'],
        { input: `${text}\n`, encoding: 'utf8' }).trim();
      const ids = addon.__test_sentencepiece(file, text);
      assert.deepEqual(ids, expected === '' ? [] : expected.split(' ').map(Number), JSON.stringify(text));
    }
    // The addon found the library beside itself, as the deliverable must.
    const beside = path.join(path.dirname(addonPath), 'libkavlo_spm.so');
    assert.ok(fs.readFileSync('/proc/self/maps', 'utf8').includes(beside), `${beside} is not the one loaded`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a model file without a usable SentencePiece model is an error', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spm-addon-'));
  try {
    const none = path.join(dir, 'none.gguf');
    writeGguf(none, []);
    assert.throws(() => addon.__test_sentencepiece(none, 'x'), { message: 'GGUF missing tokenizer.spm.model_bytes' });
    const junk = path.join(dir, 'junk.gguf');
    writeGguf(junk, [['tokenizer.spm.model_bytes', u8Array(Buffer.from('not a model'))]]);
    assert.throws(() => addon.__test_sentencepiece(junk, 'x'), /^Error: sentencepiece load failed: Internal: /);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
