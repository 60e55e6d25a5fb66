// The panel of the robot that was clicked: its values as the last frame has them, and rolling
// plots (uPlot) of its proximity sensors and its wheel speeds over the last ten seconds.

const HISTORY_SECONDS = 10;
const PLOT_INTERVAL_MS = 100; // the plots need not follow every frame
const SPEED_UNIT_MM_PER_S = 2; // one commanded speed unit moves the wheel by 2 mm/s
const PROXIMITY_COLOURS = ['#e6194b', '#f58231', '#ffe119', '#bfef45', '#3cb44b', '#42d4f4', '#4363d8', '#f032e6'];

function batteryPercent(adc) {
  const raw = Math.round(adc);
  if (raw > 933) return 100;
  if (raw <= 780) return 0;
  return Math.floor(((raw - 780) / 154) * 100);
}

// Every robot's recent values, so that a robot clicked now shows its last ten seconds at once.
export class History {
  constructor() { this.robots = new Map(); }
  clear() { this.robots.clear(); }
  add(frame) {
    for (const r of frame.robots) {
      let h = this.robots.get(r.address);
      if (!h) {
        h = { t: [], prox: r.proximity.map(() => []), cmdL: [], cmdR: [], actL: [], actR: [] };
        this.robots.set(r.address, h);
      }
      const last = h.t[h.t.length - 1];
      if (last !== undefined && frame.time < last) {
        // A replay moved back: what came after is no history of this moment.
        h.t.length = 0; h.cmdL.length = 0; h.cmdR.length = 0; h.actL.length = 0; h.actR.length = 0;
        h.prox.forEach((p) => (p.length = 0));
      }
      h.t.push(frame.time);
      r.proximity.forEach((v, k) => h.prox[k].push(v));
      h.cmdL.push(r.leftSpeed * SPEED_UNIT_MM_PER_S);
      h.cmdR.push(r.rightSpeed * SPEED_UNIT_MM_PER_S);
      h.actL.push(r.leftMmPerS);
      h.actR.push(r.rightMmPerS);
      // Trimmed in batches, so that the arrays are not shifted at every frame.
      if (h.t.length > 64 && frame.time - h.t[63] > HISTORY_SECONDS) {
        let cut = 0;
        while (cut < h.t.length && frame.time - h.t[cut] > HISTORY_SECONDS) cut++;
        for (const a of [h.t, h.cmdL, h.cmdR, h.actL, h.actR, ...h.prox]) a.splice(0, cut);
      }
    }
  }
  of(address) { return this.robots.get(address); }
}

export class RobotPanel {
  constructor(root, history) {
    this.root = root;
    this.history = history;
    this.address = null;
    this.lastPlot = 0;
    this.values = root.querySelector('#panel-values');
    root.querySelector('#panel-close').addEventListener('click', () => this.close());
    this.onClose = () => {};
  }

  open(address) {
    this.address = address;
    this.root.hidden = false;
    this.root.querySelector('#panel-address').textContent = String(address);
    const width = Math.max(200, this.root.clientWidth - 24);
    const axes = [{ stroke: '#cfd3da', grid: { stroke: '#3a3f48' } }, { stroke: '#cfd3da', grid: { stroke: '#3a3f48' } }];
    const empty = (n) => Array.from({ length: n + 1 }, () => []);
    this.destroyPlots();
    this.proximityPlot = new uPlot({
      width, height: 170, axes, legend: { show: true, live: false },
      scales: { x: { time: false }, y: { range: [0, 1000] } },
      series: [{ label: 's' }, ...PROXIMITY_COLOURS.map((stroke, k) => ({ label: `p${k}`, stroke, width: 1.5 }))],
    }, empty(8), this.root.querySelector('#plot-proximity'));
    this.speedPlot = new uPlot({
      width, height: 170, axes, legend: { show: true, live: false },
      scales: { x: { time: false } },
      series: [
        { label: 's' },
        // The commands as wide pale bands under the actual speeds: both show where they agree.
        { label: 'left commanded', stroke: 'rgba(67,99,216,0.55)', width: 7 },
        { label: 'right commanded', stroke: 'rgba(245,130,49,0.55)', width: 7 },
        { label: 'left', stroke: '#42d4f4', width: 1.5 },
        { label: 'right', stroke: '#ffe119', width: 1.5 },
      ],
    }, empty(4), this.root.querySelector('#plot-speeds'));
    this.lastPlot = 0;
  }

  destroyPlots() {
    this.proximityPlot?.destroy();
    this.speedPlot?.destroy();
    this.proximityPlot = this.speedPlot = null;
  }

  close() {
    this.address = null;
    this.root.hidden = true;
    this.destroyPlots();
    this.onClose();
  }

  update(frame) {
    if (this.address === null || !frame) return;
    const r = frame.robots.find((robot) => robot.address === this.address);
    if (!r) return;
    const quality = r.linkQuality === null ? 'no exchange lately' : `${(100 * r.linkQuality).toFixed(0)} %`;
    const rows = [
      ['position', `${r.x.toFixed(0)}, ${r.y.toFixed(0)} mm, ${r.heading.toFixed(0)}°`],
      ['LED', `${r.red}, ${r.green}, ${r.blue}${r.asleep ? ' (asleep)' : ''}`],
      ['speeds commanded', `left ${r.leftSpeed}, right ${r.rightSpeed} (units)`],
      ['wheels actual', `left ${r.leftMmPerS.toFixed(0)}, right ${r.rightMmPerS.toFixed(0)} mm/s`],
      ['proximity 0–7', r.proximity.map((v) => v.toFixed(0)).join(' ')],
      ['ground 0–3', r.ground.map((v) => v.toFixed(0)).join(' ')],
      ['battery', `${Math.round(r.battery)} raw, ${batteryPercent(r.battery)} %`],
      ['answers', `${r.answers} given, ${r.lost} lost`],
      ['link quality', quality],
      ['collisions', String(r.collisions)],
      ['base station', r.station ? String(r.station) : 'no exchange yet'],
    ];
    if (r.fallen) rows.push(['state', 'fell off the table']);
    this.values.replaceChildren(...rows.map(([name, value]) => {
      const tr = document.createElement('tr');
      const th = document.createElement('th');
      const td = document.createElement('td');
      th.textContent = name;
      td.textContent = value;
      tr.append(th, td);
      return tr;
    }));
    const now = performance.now();
    if (now - this.lastPlot < PLOT_INTERVAL_MS) return;
    this.lastPlot = now;
    const h = this.history.of(this.address);
    if (!h || !this.proximityPlot) return;
    this.proximityPlot.setData([h.t, ...h.prox]);
    this.speedPlot.setData([h.t, h.cmdL, h.cmdR, h.actL, h.actR]);
  }
}
