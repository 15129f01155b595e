// A meeting on the deliverable beside a private sound server, shared by the
// meeting tests: the small models named, the server's environment set, the
// addon initialised and its events pumped, each listed session's
// utterances collected.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

import { meetingUtterances, useSmallModels } from '../../../tools/meeting-transcripts.mjs';
import { startSoundServer } from '../../../tools/sound-server.mjs';

const require = createRequire(import.meta.url);

export const root = path.resolve(import.meta.dirname, '../../..');
const buildDir = process.env.KAVLO_BUILD_DIR ?? path.join(root, 'build');
export const deliverablePath = path.join(buildDir, 'out', 'libkavlo_desktop.node');
export const AUTH = { app_user_id: 'u1' };
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Why a meeting test cannot run (the small models are not in the tree), or false.
export const skipWithoutSmallModels = !['qwen3-asr-small.gguf', 'sortformer-small.gguf']
  .every((f) => fs.existsSync(path.join(root, 'models', f))) && 'the small models are not in models/';

// `prepare(server)` runs once the server is up and before the addon is
// initialised (the conversation is rendered there); its result is returned
// as `prepared`. `close()` stops the pump, the addon and the server.
export async function openMeeting({ sessionIds, prepare }) {
  delete process.env.KAVLO_MODEL_REGISTRY_PATH;
  delete process.env.KAVLO_QWEN3_ASR_MODEL_PATH;
  delete process.env.KAVLO_SORTFORMER_MODEL_PATH;
  useSmallModels(root);
  const server = await startSoundServer();
  Object.assign(process.env, server.env);
  const kavlo = require(deliverablePath);
  const prepared = prepare(server);
  const utterances = Object.fromEntries(sessionIds.map((id) => [id, meetingUtterances()]));
  const events = [];
  kavlo.initialize({ logLevel: 'error', enableMeetingAnalysis: false });
  let pulling = true;
  const pump = (async () => {
    while (pulling) {
      for (const ev of await kavlo.recv_event(50)) {
        events.push(ev);
        const snap = ev.session_workflow_snapshot;
        if (snap && Object.hasOwn(utterances, snap.session_id)) utterances[snap.session_id].take(snap);
      }
    }
  })();
  const present = (id) => {
    const last = events.filter((ev) => ev.state).at(-1);
    return !last || Object.keys(last.state.sessions).includes(id);
  };
  const close = async () => {
    pulling = false;
    await pump;
    kavlo.shutdown();
    await server.stop();
  };
  return { server, kavlo, prepared, utterances, present, close };
}
