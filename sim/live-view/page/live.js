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

// A page refused for want of a place (503) is not retried by the browser: the page tries again
// itself, waiting longer each time up to a limit.
const RETRY_FIRST_MS = 2000;
const RETRY_LONGEST_MS = 16000;
const WAITING_FOR_A_PLACE = 'Too many pages are watching this run: waiting for a free place.';
const GONE = 'swarmsim is gone: the page has lost its connection and keeps trying.';

// "?for=SECONDS": the stream ends after that long (a headless screenshot of the page mid-run).
const pageParams = new URLSearchParams(window.location.search);
const streamFor = /^[0-9]+$/.test(pageParams.get('for') || '') ? pageParams.get('for') : null;

const state = {
  mode: null,
  fields: null,
  arenaData: null, // the arena event's text: a new run's arena replaces the one on view
  frame: null, // the latest frame, its robots as objects
  framesReceived: 0,
  draws: 0,
  ended: false,
  message: '',
  arrivals: [], // when the last frames arrived, for frames per second
  drawTimes: [],
  drawMs: 0, // spent drawing, in all
  animationFrames: [], // when the browser last offered to draw
  closedAsAsked: false,
  // How far behind the page is, from the 'sent' event before each frame: how long the frame waited
  // in swarmsim, and how much longer than the quickest frame it took to arrive (the clocks of
  // swarmsim's machine and the page's need not agree: only the differences count).
  lagMs: 0,
  quickestTransitMs: Infinity,
  dropped: 0,
};
let source = null;
let dirty = false;
let figuresShown = false;
let retryMs = RETRY_FIRST_MS;
let retryTimer = null;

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

function streamUrl(query) {
  const params = new URLSearchParams(query || '');
  if (streamFor) params.set('for', streamFor);
  const text = params.toString();
  return text ? `stream?${text}` : 'stream';
}

function connect(query) {
  if (source) source.close();
  clearTimeout(retryTimer);
  state.ended = false;
  state.quickestTransitMs = Infinity;
  source = new EventSource(streamUrl(query));
  source.addEventListener('open', () => {
    retryMs = RETRY_FIRST_MS;
    if (state.message && !state.ended) showMessage('');
  });
  source.addEventListener('arena', (event) => {
    const description = JSON.parse(event.data);
    state.mode = description.mode;
    state.fields = description.robotFields;
    const speed = description.speed > 1 ? ` ×${description.speed}` : '';
    $('mode').textContent = description.mode === 'replay' ? `replay of a recorded run${speed}` : `live run${speed}`;
    // The same arena again (a replay's seek, a reconnection) keeps what the page holds; another
    // one (a new run on the same port) replaces it.
    if (event.data !== state.arenaData) {
      state.arenaData = event.data;
      view.setArena(description);
      history.clear();
      state.frame = null;
      if (panel.address !== null && !description.addresses.includes(panel.address)) panel.close();
      if (description.mode !== 'replay' && replay) {
        replay.hide();
        replay = null;
      }
    }
    if (description.mode === 'replay' && !replay) {
      replay = new ReplayControls($('replay'), (c) => {
        history.clear();
        connect(`?at=${c.at}&speed=${c.speed}&paused=${c.playing ? 0 : 1}`);
      });
    }
    if (description.mode === 'replay') replay.show(description.replaySeconds || 0);
  });
  source.addEventListener('sent', (event) => {
    const { clock, age, dropped } = JSON.parse(event.data);
    const transit = Date.now() - clock;
    state.quickestTransitMs = Math.min(state.quickestTransitMs, transit);
    state.lagMs = age + transit - state.quickestTransitMs;
    state.dropped = dropped;
  });
  source.addEventListener('frame', (event) => {
    const frame = toFrame(JSON.parse(event.data));
    state.frame = frame;
    state.framesReceived++;
    state.arrivals.push(performance.now());
    view.follow(frame);
    history.add(frame);
    dirty = true;
  });
  source.addEventListener('end', (event) => {
    // The stream is over for good: close it before the browser tries to reconnect.
    const { message } = JSON.parse(event.data);
    state.ended = true;
    source.close();
    if (state.mode === 'replay') replay?.ended();
    showMessage(message, false);
  });
  source.addEventListener('closed', () => {
    state.ended = true;
    state.closedAsAsked = true;
    source.close();
    showMessage(`The page stopped following the run after ${streamFor} s, as its address asked (for=${streamFor}).`, false);
  });
  source.addEventListener('error', () => {
    if (state.ended) return;
    if (source.readyState === EventSource.CLOSED) {
      // Refused (swarmsim answered, but not with a stream): the browser will not try again.
      showMessage(WAITING_FOR_A_PLACE, false);
      retryTimer = setTimeout(() => connect(query), retryMs);
      retryMs = Math.min(2 * retryMs, RETRY_LONGEST_MS);
      return;
    }
    showMessage(GONE, true);
  });
}

// The run's clock, and the replay's slider and time beside it: from the same frame, at once.
function clock() {
  const f = state.frame;
  if (!f) return;
  $('clock').textContent = `${f.time.toFixed(1)} s`;
  replay?.follow(f.time);
}

function figures() {
  const f = state.frame;
  if (!f) return;
  $('rate').textContent = f.exchangesPerSecond.toFixed(0);
  $('answering').textContent = `${f.robotsAnswering} of ${f.robots.length}`;
  $('collisions').textContent = String(f.collisions);
  $('fps').textContent = String(perSecond(state.drawTimes));
  const behind = $('behind');
  behind.textContent = `${(state.lagMs / 1000).toFixed(1)} s`;
  behind.title = `${state.dropped} frames skipped to keep up`;
  behind.classList.toggle('late', state.lagMs >= 1000);
  figuresShown = true;
}

let lastFigures = 0;
function draw() {
  requestAnimationFrame(draw);
  state.animationFrames.push(performance.now());
  const now = performance.now();
  if (!dirty) {
    if (now - lastFigures > 250) {
      lastFigures = now;
      figures();
    }
    return;
  }
  dirty = false;
  const started = performance.now();
  view.draw(state.frame);
  panel.update(state.frame);
  clock();
  state.drawMs += performance.now() - started;
  state.draws++;
  state.drawTimes.push(performance.now());
  // The first frame shows its figures at once, not dashes for a quarter of a second.
  if (!figuresShown || now - lastFigures > 250) {
    lastFigures = now;
    figures();
  }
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
  // How far behind the page is, in seconds, and the frames it skipped to keep up.
  behind: () => state.lagMs / 1000,
  dropped: () => state.dropped,
  closedAsAsked: () => state.closedAsAsked,
  arena: () => (view.arena ? { width: view.arena.width, height: view.arena.height } : null),
  // The length of each proximity ray as drawn, in millimetres from the robot's rim.
  rayLengths: (address) => view.rayLengths?.get(address) ?? null,
  figures: () => ({
    clock: $('clock').textContent, rate: $('rate').textContent, answering: $('answering').textContent,
    collisions: $('collisions').textContent, fps: $('fps').textContent, behind: $('behind').textContent,
    replayTime: $('replay-time').textContent, slider: Number($('slider').value), mode: $('mode').textContent,
  }),
};

// A replay may be opened at a moment: "?at=12.5&speed=2&paused=1".
const startAt = new URLSearchParams();
for (const name of ['at', 'speed', 'paused']) if (pageParams.has(name)) startAt.set(name, pageParams.get(name));
connect(startAt.toString() ? `?${startAt}` : '');
requestAnimationFrame(draw);
