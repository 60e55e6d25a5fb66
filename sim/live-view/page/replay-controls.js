// Play, pause, speed and the time slider of a recorded run. The page asks swarmsim for a stream
// that starts at a time, at a speed, playing or paused; every change asks for a new stream, so the
// recording is played for this page alone and nothing is changed on swarmsim's side.

export class ReplayControls {
  constructor(root, onChange) {
    this.root = root;
    this.onChange = onChange;
    this.play = root.querySelector('#play');
    this.speed = root.querySelector('#speed');
    this.slider = root.querySelector('#slider');
    this.label = root.querySelector('#replay-time');
    this.playing = true;
    this.dragging = false;
    this.lastSeek = 0;
    this.play.addEventListener('click', () => {
      this.playing = !this.playing;
      // Played to the end: play starts from the beginning.
      if (this.playing && Number(this.slider.value) >= Number(this.slider.max) - 0.05) this.slider.value = '0';
      this.changed();
    });
    this.speed.addEventListener('change', () => this.changed());
    this.slider.addEventListener('input', () => {
      this.dragging = true;
      // While the slider moves, show where it is a few times a second.
      const now = performance.now();
      if (now - this.lastSeek > 150) {
        this.lastSeek = now;
        this.onChange({ at: Number(this.slider.value), speed: Number(this.speed.value), playing: false });
      }
    });
    this.slider.addEventListener('change', () => {
      this.dragging = false;
      this.changed();
    });
  }

  show(seconds) {
    this.root.hidden = false;
    this.slider.max = String(seconds);
    this.render();
  }

  hide() { this.root.hidden = true; }

  changed() {
    this.render();
    this.onChange({ at: Number(this.slider.value), speed: Number(this.speed.value), playing: this.playing });
  }

  ended() {
    this.playing = false;
    this.render();
  }

  // The time on view, as the header's clock shows it; the slider follows it unless it is held.
  follow(time) {
    this.showTime(time);
    if (!this.dragging) this.slider.value = String(time);
  }

  showTime(time) { this.label.textContent = `${time.toFixed(1)} s`; }
  render() { this.play.textContent = this.playing ? 'Pause' : 'Play'; }
}
