// Meeting detection while a meeting records, on the platform stand-ins: the
// analysis runs write the checkpoint's analysis file and reach JS as
// runtime_info events, and the monitor's confirmed application reaches the
// state.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { addon } from './addon.mjs';

const kindOf = (ev) => Object.keys(ev)[0];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Initialises the runtime on the scripted stand-ins, records meeting `id`
// with analysis in `mode` into `checkpoint`, hands the runtime_info events
// as they arrive to `body`, then stops the recording and shuts down.
async function recordWithAnalysis({ id, mode, checkpoint, people = [] }, body) {
  addon.__test_fake_platform(JSON.stringify({ synthetic_tracks: true, meeting_detection: true }));
  addon.initialize({ logLevel: 'error' });
  const infos = [];
  let pulling = true;
  const pump = (async () => {
    while (pulling)
      for (const ev of await addon.recv_event(50)) if (kindOf(ev) === 'runtime_info') infos.push(ev.runtime_info);
  })();
  try {
    await addon.start_session({
      session_id: id, auth_context: { app_user_id: 'u1' }, num_bands: 8, otel_carrier: {},
      meeting_config: { people }, checkpoint, enable_meeting_analysis: true, meeting_analysis_mode: mode,
    });
    await body(infos);
    await addon.stop_session({ session_id: id, reason: 'manual_stop', wait_for: 'checkpoint' });
  } finally {
    pulling = false;
    await pump;
    addon.shutdown();
    addon.__test_fake_platform(null);
  }
}

// The first analysis among `infos` that found attendees, waiting up to 5 s.
async function analysisWithAttendees(infos) {
  for (let i = 0; i < 100 && !infos.some((x) => x.meeting_analysis?.attendees?.length); ++i) await sleep(50);
  const analysis = infos.find((x) => x.meeting_analysis?.attendees?.length)?.meeting_analysis;
  assert.ok(analysis, `runtime_info events: ${JSON.stringify(infos.slice(0, 2))}`);
  return analysis;
}

test('a recording meeting is analysed and its application confirmed', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-test-meeting-detection-'));
  // Analysis runs need speech on the system track; the debug switch stands in.
  process.env.KAVLO_DEBUG = '1';
  addon.__test_meeting_platform(JSON.stringify({ clients: [], apps: [], windows: [] }));
  const checkpoint = path.join(dir, 'ckpt');
  try {
    await recordWithAnalysis({ id: 'md-1', mode: 'accessibility', checkpoint, people: [{ name: 'Ann Lee', uuid: 'u-ann' }] }, async (infos) => {
      // No process uses microphone and speakers: each run is an empty analysis.
      for (let i = 0; i < 100 && infos.length < 2; ++i) await sleep(50);
      assert.ok(infos.length >= 2, `runtime_info events: ${infos.length}`);
      assert.equal(infos[0].session_id, 'md-1');
      assert.deepEqual(infos[0].meeting_analysis, { title: null, id: null, attendees: [], image: null });
      assert.ok(infos[1].elapsed > infos[0].elapsed);
      const lines = fs.readFileSync(path.join(checkpoint, 'meeting_analysis.json'), 'utf8').trim().split('\n');
      assert.ok(lines.length >= 2);
      const line = JSON.parse(lines[0]);
      assert.deepEqual(Object.keys(line), ['title', 'id', 'attendees', 'image', 'elapsed_nanos']);
      assert.equal(typeof line.elapsed_nanos, 'number');

      // Zoom joins a call: confirmed after the debounce, then in get_state.
      addon.__test_meeting_platform(JSON.stringify({
        clients: [{ pid: 4242 }], apps: [{ pid: 4242, name: 'zoom.us', bundle_id: 'us.zoom.xos' }],
      }));
      let state;
      for (let i = 0; i < 90; ++i) {
        state = await addon.get_state();
        if (state.meeting_app) break;
        await sleep(100);
      }
      assert.equal(state.meeting_app, 'Zoom');
      assert.deepEqual(state.meeting_app_info, {
        pid: 4242, app_type: 'Zoom', app_name: 'zoom.us', bundle_id: 'us.zoom.xos', window_title: null,
      });
    });
  } finally {
    addon.__test_meeting_platform(JSON.stringify({ clients: [], apps: [], windows: [] }));
    delete process.env.KAVLO_DEBUG;
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a Zoom call on the stand-in screen gives attendees with their speaking state', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-test-meeting-zoom-'));
  const cwd = process.cwd();
  process.chdir(dir); // the Zoom analyzer writes its region files here
  process.env.KAVLO_DEBUG = '1';
  const tab = (description, x) => ({ role: 'AXTabGroup', description, frame: [x, 40, 200, 150] });
  addon.__test_meeting_platform(JSON.stringify({
    clients: [{ pid: 4242 }], apps: [{ pid: 4242, name: 'zoom.us', bundle_id: 'us.zoom.xos' }],
    windows: [{ owner_pid: 4242, title: 'Zoom Meeting', number: 5, width: 640, height: 480 }],
    captures: [{ id: 5, owner_pid: 4242, title: 'Zoom Meeting', width: 640, height: 480, image: {
      width: 640, height: 480, fill: [20, 20, 20],
      rects: [{ x: 16, y: 36, w: 208, h: 158, rgb: [0, 255, 0], border: 3 }, { x: 300, y: 40, w: 200, h: 150, rgb: [90, 90, 90] }],
    } }],
    accessibility: [{ pid: 4242, tree: { role: 'AXApplication', children: [{ role: 'AXWindow', title: 'Zoom Meeting',
      children: [tab('Ann Lee, Computer audio muted, Video on', 20), tab('Zoom, Bo Chen', 300)] }] } }],
    scale: 1,
  }));
  try {
    await recordWithAnalysis({ id: 'md-2', mode: 'accessibility', checkpoint: path.join(dir, 'ckpt') }, async (infos) => {
      const analysis = await analysisWithAttendees(infos);
      assert.equal(analysis.title, 'Zoom Meeting');
      // The session keeps its own attendee order.
      const seen = analysis.attendees.map((a) => [a.name, a.is_speaking]).sort();
      assert.deepEqual(seen, [['Ann Lee', true], ['Bo Chen', false]]);
    });
  } finally {
    addon.__test_meeting_platform(JSON.stringify({ clients: [], apps: [], windows: [], captures: [], accessibility: [] }));
    delete process.env.KAVLO_DEBUG;
    process.chdir(cwd);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('"ocr" mode reads the name labels of the stand-in screen during a recording', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlo-test-meeting-ocr-'));
  for (const f of ['deim.gguf', 'surya.gguf']) fs.writeFileSync(path.join(dir, f), 'GGUF');
  process.env.KAVLO_DEIM_MODEL_PATH = path.join(dir, 'deim.gguf');
  process.env.KAVLO_SURYA_MODEL_PATH = path.join(dir, 'surya.gguf');
  process.env.KAVLO_DEBUG = '1';
  addon.__test_meeting_platform(JSON.stringify({
    clients: [{ pid: 5151 }], apps: [{ pid: 5151, name: 'SomeCallApp' }],
    windows: [{ owner_pid: 5151, title: 'Call', number: 8, width: 320, height: 240 }],
    captures: [{ id: 8, owner_pid: 5151, title: 'Call', width: 320, height: 240,
      image: { width: 320, height: 240, fill: [40, 40, 40] } }],
    ocr: {
      detections: [{ class_id: 1, box: [0, 0, 150, 120] }, { class_id: 2, box: [10, 90, 90, 110] },
        { class_id: 0, box: [160, 0, 310, 120] }, { class_id: 2, box: [170, 90, 250, 110] }],
      texts: ['Ann Lee', 'Bo Chen'],
    },
  }));
  try {
    await recordWithAnalysis({ id: 'md-3', mode: 'ocr', checkpoint: path.join(dir, 'ckpt') }, async (infos) => {
      const analysis = await analysisWithAttendees(infos);
      const seen = analysis.attendees.map((a) => [a.name, a.is_speaking]).sort();
      assert.deepEqual(seen, [['Ann Lee', true], ['Bo Chen', false]]);
    });
  } finally {
    addon.__test_meeting_platform(JSON.stringify({ clients: [], apps: [], windows: [], captures: [], ocr: null }));
    delete process.env.KAVLO_DEBUG;
    delete process.env.KAVLO_DEIM_MODEL_PATH;
    delete process.env.KAVLO_SURYA_MODEL_PATH;
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
