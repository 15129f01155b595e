// Plays the front end against libkavlo_desktop: loads the addon, initializes
// it, prints the runtime info and the events that arrive for a few seconds,
// then shuts it down.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = process.env.KAVLO_BUILD_DIR || path.join(root, 'build');
const kavlo = require(path.join(buildDir, 'out', 'libkavlo_desktop.node'));

const seconds = Number(process.argv[2] ?? 3);
// Event fields such as timestamps arrive as BigInt.
const show = (v) => JSON.stringify(v, (_k, x) => (typeof x === 'bigint' ? x.toString() : x));

if (typeof kavlo.initialize === 'function') kavlo.initialize({ logLevel: 'info' });
console.log('runtime info:', show(kavlo.get_runtime_info()));

if (typeof kavlo.recv_event === 'function') {
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until) {
    const events = await kavlo.recv_event(Math.max(1, until - Date.now()));
    for (const ev of events) console.log('event:', show(ev));
  }
}
if (typeof kavlo.shutdown === 'function') kavlo.shutdown();
console.log('done');
