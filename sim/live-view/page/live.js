// The live view: reads swarmsim's event stream (Server-Sent Events) and draws each frame.
// The page only shows: it never sends anything to swarmsim but requests for the stream.
import { ArenaView } from './arena-view.js';
import { History, RobotPanel } from './robot-panel.js';
import { ReplayControls } from './replay-controls.js';

const $ = (id) => document.getElementById(id);
const view = new ArenaView($('arena'));
const history = new History();
const panel = new RobotPanel($('panel'), history);
let replay = null;

const state = {
  mode: null,
  fields: null,
  frame: null, // the latest frame, its robots as objects
  framesReceived: 0,
  draws: 0,
  ended: false,
  message: '',
  arrivals: [], // when the last frames arrived, for frames per second
  drawTimes: [],
  drawMs: 0, // spent drawing, in all
  animationFrames: [], // when the browser last offered to draw
};
let source = null;
let dirty = false;

function showMessage(text, gone) {
  state.message = text;
  const m = $('message');
  m.textContent = text;
  m.hidden = !text;
  m.classList.toggle('gone', Boolean(gone));
}

function perSecond(times) {
  const now = performance.now();
  while (times.length && now - times[0] > 1000) times.shift();
  return times.length;
}

function toFrame(data) {
  const f = state.fields;
  data.robots = data.robots.map((values) => {
    const robot = {};
    for (let i = 0; i < f.length; i++) robot[f[i]] = values[i];
    return robot;
  });
  return data;
}

function connect(query) {
  if (source) source.close();
  state.ended = false;
  source = new EventSource(`stream${query || ''}`);
  source.addEventListener('open', () => {
    if (state.message && !state.ended) showMessage('');
  });
  source.addEventListener('arena', (event) => {
    const description = JSON.parse(event.data);
    state.mode = description.mode;
    state.fields = description.robotFields;
    $('mode').textContent = description.mode === 'replay' ? 'replay of a recorded run' : 'live run';
    if (!view.arena) view.setArena(description);
    if (description.mode === 'replay' && !replay) {
      replay = new ReplayControls($('replay'), (c) => {
        history.clear();
        connect(`?at=${c.at}&speed=${c.speed}&paused=${c.playing ? 0 : 1}`);
      });
      replay.show(description.replaySeconds || 0);
    }
  });
  source.addEventListener('frame', (event) => {
    const frame = toFrame(JSON.parse(event.data));
    state.frame = frame;
    state.framesReceived++;
    state.arrivals.push(performance.now());
    view.follow(frame);
    history.add(frame);
    replay?.follow(frame.time);
    dirty = true;
  });
  source.addEventListener('end', (event) => {
    // The stream is over for good: close it before the browser tries to reconnect.
    const { message } = JSON.parse(event.data);
    state.ended = true;
    source.close();
    if (state.mode === 'replay') {
      replay?.ended();
      showMessage(message, false);
    } else {
      showMessage(message, false);
    }
  });
  source.addEventListener('error', () => {
    if (state.ended) return;
    showMessage('swarmsim is gone: the page has lost its connection and keeps trying.', true);
  });
}

function figures() {
  const f = state.frame;
  if (!f) return;
  $('clock').textContent = `${f.time.toFixed(1)} s`;
  $('rate').textContent = f.exchangesPerSecond.toFixed(0);
  $('answering').textContent = `${f.robotsAnswering} of ${f.robots.length}`;
  $('collisions').textContent = String(f.collisions);
}

let lastFigures = 0;
function draw() {
  requestAnimationFrame(draw);
  state.animationFrames.push(performance.now());
  const now = performance.now();
  if (now - lastFigures > 250) {
    lastFigures = now;
    figures();
    $('fps').textContent = String(perSecond(state.drawTimes));
  }
  if (!dirty) return;
  dirty = false;
  const started = performance.now();
  view.draw(state.frame);
  panel.update(state.frame);
  state.drawMs += performance.now() - started;
  state.draws++;
  state.drawTimes.push(performance.now());
}

$('arena').addEventListener('click', (event) => {
  const box = $('arena').getBoundingClientRect();
  const address = view.robotAt(state.frame, event.clientX - box.left, event.clientY - box.top);
  if (address === null) return;
  view.selected = address;
  panel.open(address);
  view.resize();
  dirty = true;
});
panel.onClose = () => {
  view.selected = null;
  view.resize();
  dirty = true;
};
window.addEventListener('resize', () => {
  view.resize();
  dirty = true;
});

// What the page holds, for scripts that watch it (the browser tests among them).
window.swarmLive = {
  get mode() { return state.mode; },
  get ended() { return state.ended; },
  get message() { return state.message; },
  get framesReceived() { return state.framesReceived; },
  get draws() { return state.draws; },
  get selected() { return panel.address; },
  framesPerSecond: () => perSecond(state.arrivals),
  drawsPerSecond: () => perSecond(state.drawTimes),
  animationFramesPerSecond: () => perSecond(state.animationFrames),
  meanDrawMs: () => (state.draws ? state.drawMs / state.draws : 0),
  time: () => (state.frame ? state.frame.time : null),
  robots: () => (state.frame ? state.frame.robots.map((r) => ({ address: r.address, x: r.x, y: r.y, heading: r.heading })) : []),
  // Where a robot is drawn, in CSS pixels of the page.
  screenPoint(address) {
    const r = state.frame?.robots.find((robot) => robot.address === address);
    if (!r) return null;
    const box = $('arena').getBoundingClientRect();
    return { x: box.left + view.px(r.x), y: box.top + view.py(r.y) };
  },
  panelText: () => ($('panel').hidden ? '' : $('panel').innerText),
};

const params = new URLSearchParams(window.location.search);
connect(params.has('at') ? `?${params}` : '');
requestAnimationFrame(draw);
