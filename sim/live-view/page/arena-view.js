// Draws the arena as swarmsim's pictures do (dark floor, obstacles, lamps, walls) and the robots on
// it: LED colour, heading, address, a track that fades over trackSeconds, proximity rays.

const MARGIN = 16;
const TRACK_SECONDS = 10;
const TRACK_SPACING_MM = 8; // a point every 8 mm: smooth enough, and a hundred tracks stay cheap to draw
const TRACK_BANDS = 5; // a track is drawn in this many strokes, older ones fainter
const DARK_LED = 'rgb(140,140,140)';

function floorShade(reflectance) {
  const v = 0.05 + (0.25 * Math.min(Math.max(reflectance, 0), 1000)) / 1000;
  const c = (k) => Math.round(255 * Math.min(1, k));
  return `rgb(${c(v)},${c(v)},${c(v * 1.05)})`;
}

// Full brightness in the LED's hue, as the pictures draw it: a dim LED is still seen.
export function ledColour(r, g, b) {
  const top = Math.max(r, g, b);
  if (top <= 0) return DARK_LED;
  const c = (k) => Math.round((255 * k) / top);
  return `rgb(${c(r)},${c(g)},${c(b)})`;
}

export class ArenaView {
  constructor(canvas) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.floor = document.createElement('canvas');
    this.arena = null;
    this.tracks = new Map(); // address -> [{x, y, t}]
    this.labels = new Map(); // address -> its text drawn once, since text is the dearest thing to draw
    this.selected = null;
    this.scale = 1;
    this.left = 0;
    this.top = 0;
  }

  setArena(description) {
    this.arena = description.arena;
    this.radius = description.robotRadiusMm;
    this.rayAngles = description.proximityAngles.map((a) => (a * Math.PI) / 180);
    this.rayRange = description.proximityRangeMm;
    this.obstacleEdges = [];
    this.obstacleCircles = [];
    for (const obstacle of this.arena.obstacles || []) {
      if (obstacle.circle) {
        this.obstacleCircles.push(obstacle.circle);
        continue;
      }
      const points = this.shapePoints(obstacle);
      points.forEach((p, i) => this.obstacleEdges.push([p, points[(i + 1) % points.length]]));
    }
    this.rayLengths = new Map();
    this.tracks.clear();
    this.lastTime = undefined;
    this.resize();
  }

  resize() {
    if (!this.arena) return;
    const ratio = window.devicePixelRatio || 1;
    const w = this.canvas.clientWidth;
    const h = this.canvas.clientHeight;
    this.canvas.width = Math.max(1, Math.round(w * ratio));
    this.canvas.height = Math.max(1, Math.round(h * ratio));
    this.ratio = ratio;
    const a = this.arena;
    this.scale = Math.max(0.01, Math.min((w - 2 * MARGIN) / a.width, (h - 2 * MARGIN) / a.height));
    this.left = (w - a.width * this.scale) / 2;
    this.top = (h - a.height * this.scale) / 2;
    this.drawFloor();
  }

  px(x) { return this.left + x * this.scale; }
  py(y) { return this.top + (this.arena.height - y) * this.scale; }

  // A polygon's or a rectangle's corners in millimetres.
  shapePoints(shape) {
    if (!shape.rectangle) return shape.polygon;
    const r = shape.rectangle;
    const t = ((r.angle || 0) * Math.PI) / 180;
    const c = Math.cos(t), s = Math.sin(t);
    return [[-1, -1], [1, -1], [1, 1], [-1, 1]].map(([u, v]) => {
      const dx = (u * r.width) / 2, dy = (v * r.height) / 2;
      return [r.x + dx * c - dy * s, r.y + dx * s + dy * c];
    });
  }

  shapePath(ctx, shape) {
    ctx.beginPath();
    if (shape.circle) {
      ctx.arc(this.px(shape.circle.x), this.py(shape.circle.y), shape.circle.radius * this.scale, 0, 2 * Math.PI);
      return;
    }
    const points = this.shapePoints(shape);
    points.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(this.px(x), this.py(y)) : ctx.lineTo(this.px(x), this.py(y))));
    ctx.closePath();
  }

  // The parts that never move, drawn once per size.
  drawFloor() {
    const a = this.arena;
    this.floor.width = this.canvas.width;
    this.floor.height = this.canvas.height;
    const ctx = this.floor.getContext('2d');
    ctx.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
    ctx.fillStyle = '#1b1d22';
    ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
    ctx.fillStyle = floorShade(a.floorReflectance ?? 850);
    ctx.fillRect(this.px(0), this.py(a.height), a.width * this.scale, a.height * this.scale);
    for (const patch of a.floorPatches || []) {
      this.shapePath(ctx, patch);
      ctx.fillStyle = floorShade(patch.reflectance ?? 0);
      ctx.fill();
    }
    for (const light of a.lights || []) {
      ctx.beginPath();
      ctx.arc(this.px(light.x), this.py(light.y), Math.max(3, 25 * this.scale), 0, 2 * Math.PI);
      ctx.fillStyle = 'rgba(255,217,51,0.8)';
      ctx.fill();
    }
    for (const obstacle of a.obstacles || []) {
      this.shapePath(ctx, obstacle);
      ctx.fillStyle = 'rgb(158,145,128)';
      ctx.fill();
      ctx.strokeStyle = 'rgb(51,46,38)';
      ctx.lineWidth = 1.5;
      ctx.stroke();
    }
    ctx.strokeStyle = 'rgb(217,217,217)';
    if (a.walls !== false) {
      ctx.lineWidth = 4;
    } else {
      ctx.setLineDash([6, 4]); // a table's edge is a cliff
      ctx.lineWidth = 1.5;
    }
    ctx.strokeRect(this.px(0), this.py(a.height), a.width * this.scale, a.height * this.scale);
    ctx.setLineDash([]);
    // The floor is the canvas's background: the browser composites it, and each frame only clears
    // and draws what moves.
    this.canvas.style.background = `url(${this.floor.toDataURL()}) 0 0 / 100% 100% no-repeat`;
  }

  // Keeps each robot's recent path; a jump back in time (a replay moved) starts the tracks anew.
  follow(frame) {
    if (this.lastTime !== undefined && (frame.time < this.lastTime || frame.time - this.lastTime > 2)) this.tracks.clear();
    this.lastTime = frame.time;
    for (const r of frame.robots) {
      let track = this.tracks.get(r.address);
      if (!track) this.tracks.set(r.address, (track = []));
      const last = track[track.length - 1];
      if (r.fallen) continue;
      if (!last || Math.hypot(r.x - last.x, r.y - last.y) >= TRACK_SPACING_MM) {
        track.push({ x: r.x, y: r.y, t: frame.time, colour: ledColour(r.red, r.green, r.blue) });
      }
      let old = 0;
      while (old < track.length && frame.time - track[old].t > TRACK_SECONDS) old++;
      if (old > 0) track.splice(0, old);
    }
  }

  draw(frame) {
    const ctx = this.ctx;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    if (!frame) return;
    ctx.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
    this.drawTracks(ctx, frame.time);
    this.drawRays(ctx, frame);
    this.drawRobots(ctx, frame);
  }

  drawTracks(ctx, now) {
    ctx.lineWidth = 2;
    ctx.lineJoin = 'round';
    ctx.lineCap = 'round';
    for (const track of this.tracks.values()) {
      if (track.length < 2) continue;
      const colour = track[track.length - 1].colour;
      ctx.strokeStyle = colour;
      let i = 0;
      for (let band = 0; band < TRACK_BANDS && i < track.length - 1; band++) {
        const until = now - TRACK_SECONDS + ((band + 1) * TRACK_SECONDS) / TRACK_BANDS;
        ctx.beginPath();
        ctx.moveTo(this.px(track[i].x), this.py(track[i].y));
        while (i < track.length - 1 && (track[i].t < until || band === TRACK_BANDS - 1)) {
          i++;
          ctx.lineTo(this.px(track[i].x), this.py(track[i].y));
        }
        ctx.globalAlpha = (0.85 * (band + 1)) / TRACK_BANDS;
        ctx.stroke();
      }
    }
    ctx.globalAlpha = 1;
  }

  // How far a ray from (ox, oy) along (dx, dy) goes before it meets a wall, an obstacle or another
  // robot, up to range.
  reach(ox, oy, dx, dy, range, robots, self) {
    let best = range;
    const a = this.arena;
    if (a.walls !== false) {
      if (dx > 1e-9) best = Math.min(best, (a.width - ox) / dx);
      if (dx < -1e-9) best = Math.min(best, -ox / dx);
      if (dy > 1e-9) best = Math.min(best, (a.height - oy) / dy);
      if (dy < -1e-9) best = Math.min(best, -oy / dy);
    }
    const circle = (cx, cy, radius) => {
      const fx = ox - cx, fy = oy - cy;
      const b = fx * dx + fy * dy;
      const c = fx * fx + fy * fy - radius * radius;
      const disc = b * b - c;
      if (disc < 0) return;
      const t = -b - Math.sqrt(disc);
      if (t >= 0 && t < best) best = t;
    };
    for (const c of this.obstacleCircles) circle(c.x, c.y, c.radius);
    for (const r of robots) {
      if (r === self || r.fallen) continue;
      if (Math.abs(r.x - ox) > range + this.radius || Math.abs(r.y - oy) > range + this.radius) continue;
      circle(r.x, r.y, this.radius);
    }
    for (const [[x1, y1], [x2, y2]] of this.obstacleEdges) {
      const ex = x2 - x1, ey = y2 - y1;
      const denominator = dx * ey - dy * ex;
      if (Math.abs(denominator) < 1e-12) continue;
      const t = ((x1 - ox) * ey - (y1 - oy) * ex) / denominator;
      const u = ((x1 - ox) * dy - (y1 - oy) * dx) / denominator;
      if (t >= 0 && t < best && u >= 0 && u <= 1) best = t;
    }
    return Math.max(0, best);
  }

  // Each sensor's reach drawn faintly, up to what it meets; what it sees drawn bright, up to what it
  // meets or, when its ray meets nothing (the sensor sees a cone, the ray is its middle), as far as
  // the reading says (1000 touching, falling off with the square of the closeness).
  drawRays(ctx, frame) {
    const faint = new Path2D();
    const seen = new Path2D();
    for (const r of frame.robots) {
      if (r.fallen) continue;
      const heading = (r.heading * Math.PI) / 180;
      const lengths = [];
      for (let k = 0; k < this.rayAngles.length; k++) {
        const a = heading + this.rayAngles[k];
        const dx = Math.cos(a), dy = Math.sin(a);
        const ox = r.x + dx * this.radius, oy = r.y + dy * this.radius;
        const reach = this.reach(ox, oy, dx, dy, this.rayRange, frame.robots, r);
        lengths.push(reach);
        faint.moveTo(this.px(ox), this.py(oy));
        faint.lineTo(this.px(ox + dx * reach), this.py(oy + dy * reach));
        const reading = r.proximity[k];
        if (reading > 5) {
          const told = this.rayRange * (1 - Math.sqrt(Math.min(reading, 1000) / 1000));
          const d = Math.max(reach < this.rayRange ? reach : Math.min(told, reach), 2);
          seen.moveTo(this.px(ox), this.py(oy));
          seen.lineTo(this.px(ox + dx * d), this.py(oy + dy * d));
        }
      }
      this.rayLengths.set(r.address, lengths);
    }
    ctx.lineWidth = 1;
    ctx.strokeStyle = 'rgba(255,255,255,0.13)';
    ctx.stroke(faint);
    ctx.lineWidth = 3;
    ctx.strokeStyle = 'rgba(255,80,60,0.9)';
    ctx.stroke(seen);
  }

  // Fills one by one (each its LED colour); outlines and heading lines in one stroke each.
  drawRobots(ctx, frame) {
    const r0 = Math.max(3, this.radius * this.scale);
    const outlines = new Path2D();
    const headings = new Path2D();
    let selected = null;
    for (const r of frame.robots) {
      if (r.fallen) continue;
      const x = this.px(r.x), y = this.py(r.y);
      ctx.beginPath();
      ctx.arc(x, y, r0, 0, 2 * Math.PI);
      ctx.fillStyle = ledColour(r.red, r.green, r.blue);
      ctx.fill();
      outlines.moveTo(x + r0, y);
      outlines.arc(x, y, r0, 0, 2 * Math.PI);
      const h = (r.heading * Math.PI) / 180;
      headings.moveTo(x, y);
      headings.lineTo(x + r0 * Math.cos(h), y - r0 * Math.sin(h));
      const label = this.label(r.address);
      ctx.drawImage(label, x + r0 + 2, y - r0 - 2 - 11, label.width / this.ratio, label.height / this.ratio);
      if (r.address === this.selected) selected = { x, y };
    }
    ctx.lineWidth = 1;
    ctx.strokeStyle = '#000000';
    ctx.stroke(outlines);
    ctx.lineWidth = 2;
    ctx.stroke(headings);
    if (selected) {
      ctx.beginPath();
      ctx.arc(selected.x, selected.y, r0 + 1, 0, 2 * Math.PI);
      ctx.lineWidth = 3;
      ctx.strokeStyle = '#ffffff';
      ctx.stroke();
    }
  }

  label(address) {
    let label = this.labels.get(address);
    if (label && label.ratio === this.ratio) return label;
    label = document.createElement('canvas');
    label.ratio = this.ratio;
    const text = String(address);
    label.width = Math.ceil((7 * text.length + 4) * this.ratio);
    label.height = Math.ceil(14 * this.ratio);
    const c = label.getContext('2d');
    c.scale(this.ratio, this.ratio);
    c.font = '11px sans-serif';
    c.fillStyle = '#ffffff';
    c.fillText(text, 0, 11);
    this.labels.set(address, label);
    return label;
  }

  // The robot under a point of the canvas (CSS pixels), or null.
  robotAt(frame, cx, cy) {
    if (!frame) return null;
    const reach = Math.max(3, this.radius * this.scale) + 4;
    let best = null, bestDistance = Infinity;
    for (const r of frame.robots) {
      const d = Math.hypot(this.px(r.x) - cx, this.py(r.y) - cy);
      if (d <= reach && d < bestDistance) { best = r.address; bestDistance = d; }
    }
    return best;
  }
}
