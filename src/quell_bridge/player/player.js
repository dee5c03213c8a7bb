// The recording player: replays a recording onto a canvas with the
// WebAssembly decoder (decoder.js) as recording.js reads it, and gives the
// page its controls, its keyboard and `window.quellPlayer` (docs/PLAYER.md).
//
// No text from the file reaches the page but through textContent and
// title; and long work (reading, replaying towards a far moment) runs in
// slices that give the page back its event loop, so a hostile file can make
// the player slow but never hang the tab.
(function () {
  "use strict";

  const { RecordingReader, FormatError, upperBound, lowerBound, inflateSnapshot } = QuellRecording;

  // -------------------------------------------------------------------------
  // Replaying: the screen after the first n frames, as the format says.

  const yieldToPage = () => new Promise((resolve) => setTimeout(resolve, 0));

  class Replay {
    constructor(decoder, reader) {
      this.decoder = decoder;
      this.reader = reader;
      this.screen = null;
      this.applied = 0; // frames applied to the screen
      this.dirty = null; // [x0, y0, x1, y1] painted since the last draw
      this.resized = false;
      this.cache = []; // inflated snapshots, the latest used last
    }

    _newScreen(w, h) {
      if (this.screen) this.screen.free();
      this.screen = null;
      this.screen = this.decoder.screen(w, h);
      this.resized = true;
      this.dirty = [0, 0, w, h];
    }

    _mark(x0, y0, x1, y1) {
      const d = this.dirty;
      this.dirty = d ? [Math.min(d[0], x0), Math.min(d[1], y0), Math.max(d[2], x1), Math.max(d[3], y1)] : [x0, y0, x1, y1];
    }

    // One frame onto the screen; a frame that fails to decode leaves it as
    // it was (its size still counts). MemoryError and PanicException end
    // the replay.
    applyNext() {
      const r = this.reader, i = this.applied;
      const w = r.frames.width[i], h = r.frames.height[i];
      if (!this.screen || this.screen.width !== w || this.screen.height !== h) this._newScreen(w, h);
      this.applied = i + 1;
      let rects;
      try {
        rects = this.screen.apply(r.frameBytes(i));
      } catch (e) {
        if (e instanceof QuellDecoder.DecodeError && e.name === "ValueError") return;
        throw e;
      }
      for (const [x, y, rw, rh] of rects) this._mark(x, y, x + rw, y + rh);
    }

    // Frames up to n, until `deadline`; true when there.
    advance(n, deadline) {
      while (this.applied < n) {
        this.applyNext();
        if ((this.applied & 7) === 0 && performance.now() > deadline) return this.applied >= n;
      }
      return true;
    }

    async _snapshotPicture(s) {
      const hit = this.cache.indexOf(s);
      if (hit >= 0) {
        this.cache.splice(hit, 1);
        this.cache.push(s);
        return s.picture;
      }
      const picture = await inflateSnapshot(this.reader, s);
      if (picture === null) {
        this.reader.snapshotDamaged(s);
        return null;
      }
      s.picture = picture;
      this.cache.push(s);
      // Three pictures kept: going back and forth near a moment costs one inflate.
      while (this.cache.length > 3) this.cache.shift().picture = null;
      return picture;
    }

    // The screen after the first n frames: from the nearest sound snapshot,
    // or from where the screen is when that is nearer. `isCurrent` tells
    // whether the caller still wants this result.
    async goTo(n, isCurrent) {
      const snaps = this.reader.snapshots;
      let i = upperBound(snaps.map((s) => s.frames), n);
      const from = this.screen && this.applied <= n ? this.applied : -1;
      let loaded = false;
      while (i > 0 && snaps[i - 1].frames > from) {
        const s = snaps[--i];
        if (s.damaged) continue;
        const picture = await this._snapshotPicture(s);
        if (!isCurrent()) return false;
        if (picture === null) continue;
        if (!this.screen || this.screen.width !== s.width || this.screen.height !== s.height) this._newScreen(s.width, s.height);
        this.screen.load(picture);
        this.applied = s.frames;
        this.dirty = [0, 0, s.width, s.height];
        loaded = true;
        break;
      }
      if (!loaded && from < 0) this._reset();
      while (!this.advance(n, performance.now() + 30)) {
        await yieldToPage();
        if (!isCurrent()) return false;
      }
      if (!this.screen) {
        const r = this.reader;
        this._newScreen(r.frameCount ? r.frames.width[0] : 0, r.frameCount ? r.frames.height[0] : 0);
      }
      return true;
    }

    _reset() {
      if (this.screen) this.screen.free();
      this.screen = null;
      this.applied = 0;
    }
  }

  // -------------------------------------------------------------------------
  // The page

  const $ = (id) => document.getElementById(id);
  const SPEEDS = [0.25, 0.5, 1, 2, 4, 8, 16];
  const IDLE_LIMITS = [0, 0.5, 1, 2, 5, 10, 30];
  const SEEK_STEP = 5;
  const MAX_LISTED = 1000;

  function formatTime(t) {
    if (!Number.isFinite(t)) t = 0;
    const ms = Math.round(t * 1000); // as the command line shows times
    const h = Math.floor(ms / 3600000), m = Math.floor(ms / 60000) % 60, s = Math.floor(ms / 1000) % 60;
    const frac = String(ms % 1000).padStart(3, "0");
    const mmss = `${String(m).padStart(h ? 2 : 1, "0")}:${String(s).padStart(2, "0")}.${frac}`;
    return h ? `${h}:${mmss}` : mmss;
  }

  // Both decoders skip ASCII white space themselves.
  function base64Bytes(text) {
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  class Player {
    constructor(config) {
      this.config = config;
      this.canvas = $("screen");
      this.context = this.canvas.getContext("2d", { alpha: false });
      this.reader = new RecordingReader();
      this.replay = null;
      this.playing = false;
      this.time = 0; // the recording's time on the canvas
      this.speed = 1;
      this.idleLimit = 0; // 0: none
      this.fit = true;
      this.clock = null; // {wall, t}: playing, time = t + (now - wall) * speed
      this.seekSerial = 0;
      this.seekWaiters = [];
      this.failed = null;
      this.stats = { ticks: 0, behindTicks: 0, maxBehind: 0 };
      this.readyPromise = new Promise((resolve, reject) => {
        this._ready = resolve;
        this._notReady = reject;
      });
      this.readyPromise.catch(() => {});
    }

    // --- loading

    async start(decoderBytes) {
      this._wire();
      try {
        const decoder = await QuellDecoder.load(decoderBytes);
        this.replay = new Replay(decoder, this.reader);
        if (this.config.live) await this._follow();
        else await this._readEmbedded();
        if (this.failed) return;
        if (SPEEDS.includes(this.config.speed)) this.setSpeed(this.config.speed);
        if (this.config.idleLimit > 0) this.setIdleLimit(this.config.idleLimit);
        // A live recording opens at its newest moment, and stays there.
        const first = this.config.live ? this.reader.duration : Math.min(Math.max(Number(this.config.start) || 0, 0), this.reader.duration);
        await this._seekNow(first);
        this.loaded = true;
        this._updateTimeline();
        this._ready();
        if (this.config.autoplay) this.play();
      } catch (e) {
        this._fail(e);
      }
    }

    async _readEmbedded() {
      const source = $("quell-recording");
      if (!source || !source.textContent.trim()) throw new FormatError("This page holds no recording.");
      this._status("Reading the recording…");
      this.reader.append(base64Bytes(source.textContent));
      source.textContent = ""; // the page need not keep a second copy
      this.reader.end();
      await this._scanAll();
      this.reader.finish();
      this._noteDamage();
      this._status("");
    }

    async _scanAll() {
      while (!this.reader.scan(performance.now() + 30)) {
        this._status(`Reading the recording… ${Math.floor((100 * this.reader.pos) / Math.max(1, this.reader.size))}%`);
        await yieldToPage();
      }
    }

    // A recording still being written: what it holds now, then more as the
    // server has it, until it is closed or its writer is gone.
    async _follow() {
      this._liveBadge(true);
      const first = await this._fetchMore();
      if (!first) return;
      this._followLoop();
    }

    async _fetchMore() {
      let response;
      try {
        response = await fetch(`${this.config.source}?from=${this.reader.size}`, { cache: "no-store" });
      } catch (e) {
        this._status("The server does not answer; trying again…");
        return true;
      }
      if (!response.ok) throw new Error(`the server refused the recording (${response.status})`);
      const body = new Uint8Array(await response.arrayBuffer());
      const writing = response.headers.get("X-Quell-Writing") === "1";
      const size = Number(response.headers.get("X-Quell-Size"));
      this.serverSize = size;
      if (body.length) this.reader.append(body);
      if (!writing && this.reader.size >= size) this.reader.end();
      await this._scanAll();
      if (this.reader.ended) this.reader.finish();
      this._noteDamage();
      if (this.reader.ended) this._liveBadge(false);
      this._updateTimeline();
      return !this.reader.ended;
    }

    async _followLoop() {
      for (;;) {
        // What the server has is fetched at once, in pieces; then a look
        // four times a second.
        if (!(this.reader.size < this.serverSize)) await new Promise((resolve) => setTimeout(resolve, 250));
        if (this.failed) return;
        let more;
        try {
          more = await this._fetchMore();
        } catch (e) {
          this._fail(e);
          return;
        }
        if (!more) return;
        // At the live edge, a paused player shows the newest frame.
        if (!this.playing && this.atLiveEdge) this.seek(this.reader.duration);
      }
    }

    // --- time and seeking

    getDuration() {
      return this.reader.duration;
    }

    getCurrentTime() {
      return this.time;
    }

    // The picture of moment t on the canvas; settles once it is there (or,
    // when a later seek overtakes it, once that one's picture is).
    seek(t) {
      t = Number(t);
      if (Number.isNaN(t)) return Promise.reject(new TypeError("seek needs a time in seconds"));
      if (!this.replay || !this.loaded) return this.readyPromise.then(() => this.seek(t));
      t = Math.min(Math.max(t, 0), this.getDuration());
      if (this.playing) this.clock = { wall: performance.now(), t };
      const promise = new Promise((resolve, reject) => this.seekWaiters.push({ resolve, reject }));
      this._seekNow(t);
      return promise;
    }

    async _seekNow(t) {
      const serial = ++this.seekSerial;
      this.time = t;
      this.atLiveEdge = t >= this.reader.duration;
      this._showTime();
      const n = upperBound(this.reader.frames.t, t);
      let done;
      try {
        done = await this.replay.goTo(n, () => serial === this.seekSerial);
      } catch (e) {
        this._fail(e);
        for (const w of this.seekWaiters.splice(0)) w.reject(e);
        return;
      }
      if (!done) return; // a later seek carries on
      this._draw();
      this._noteDamage();
      const waiters = this.seekWaiters.splice(0);
      for (const w of waiters) w.resolve(this.time);
    }

    play() {
      if (this.failed || this.playing) return;
      if (this.time >= this.getDuration() && !this.config.live) this.seek(0);
      this.playing = true;
      this.clock = { wall: performance.now(), t: this.time };
      this._showPlaying();
      requestAnimationFrame((now) => this._tick(now));
    }

    pause() {
      if (!this.playing) return;
      this.playing = false;
      this.clock = null;
      this._showPlaying();
    }

    toggle() {
      if (this.playing) this.pause();
      else this.play();
    }

    setSpeed(speed) {
      speed = Number(speed);
      if (!SPEEDS.includes(speed)) throw new RangeError(`speed must be one of ${SPEEDS.join(", ")}`);
      if (this.clock) this.clock = { wall: performance.now(), t: this.time };
      this.speed = speed;
      $("speed").value = String(speed);
    }

    getSpeed() {
      return this.speed;
    }

    setIdleLimit(seconds) {
      seconds = Number(seconds);
      if (!(seconds >= 0)) throw new RangeError("the idle limit is 0 (none) or more seconds");
      this.idleLimit = seconds;
      const select = $("idle");
      if (![...select.options].some((o) => Number(o.value) === seconds)) select.add(new Option(`${seconds} s`, String(seconds)));
      select.value = String(seconds);
    }

    // One frame on or back: the moment of the next (previous) frame time.
    async step(direction) {
      this.pause();
      await this._settled();
      const times = this.reader.frames.t;
      const n = upperBound(times, this.time);
      let t;
      if (direction > 0) {
        if (n >= times.length) return;
        t = times[n];
      } else {
        // The frames before the current moment's last time, if any.
        const k = n > 0 ? lowerBound(times, times[n - 1]) : 0;
        t = k > 0 ? times[k - 1] : 0;
      }
      await this.seek(t);
    }

    async jumpMarker(direction) {
      const times = this.reader.markerTimes;
      const eps = 1e-9;
      const i = direction > 0 ? upperBound(times, this.time + eps) : lowerBound(times, this.time - eps) - 1;
      if (i >= 0 && i < times.length) await this.seek(times[i]);
    }

    _settled() {
      return this.seekWaiters.length ? new Promise((resolve) => this.seekWaiters.push({ resolve, reject: resolve })) : Promise.resolve();
    }

    // --- playing

    _tick(now) {
      if (!this.playing) return;
      const r = this.reader, rep = this.replay;
      if (this.seekWaiters.length) {
        // A seek is still painting: the clock waits for it.
        this.clock = { wall: now, t: this.time };
        requestAnimationFrame((n) => this._tick(n));
        return;
      }
      let t = this.clock.t + ((now - this.clock.wall) / 1000) * this.speed;
      // Idle time beyond the limit is skipped: the wait for the next frame
      // is never longer than the limit (in the recording's seconds).
      const next = rep.applied < r.frameCount ? r.frames.t[rep.applied] : null;
      if (this.idleLimit > 0 && next !== null) {
        // The wait began at the last frame, or where the clock was set.
        const last = rep.applied > 0 ? r.frames.t[rep.applied - 1] : 0;
        const from = Math.max(last, this.clock.t);
        if (next - from > this.idleLimit && t > from + this.idleLimit) {
          t = next;
          this.clock = { wall: now, t };
        }
      }
      const end = r.duration;
      if (t >= end) t = end;
      const n = upperBound(r.frames.t, t);
      let caughtUp;
      try {
        caughtUp = rep.advance(n, now + 12);
      } catch (e) {
        this._fail(e);
        return;
      }
      this.stats.ticks++;
      if (!caughtUp) {
        // Behind: the picture is of an earlier moment than the clock's.
        this.stats.behindTicks++;
        const shown = r.frames.t[rep.applied - 1];
        this.stats.maxBehind = Math.max(this.stats.maxBehind, t - shown);
      }
      this.time = caughtUp ? t : r.frames.t[rep.applied - 1];
      this._draw();
      if (t >= end && caughtUp) {
        if (this.config.live && !r.ended) {
          this.atLiveEdge = true;
          this.clock = { wall: now, t: end };
        } else {
          this.pause();
          return;
        }
      }
      requestAnimationFrame((n2) => this._tick(n2));
    }

    // --- drawing

    _draw() {
      const rep = this.replay;
      const screen = rep && rep.screen;
      if (!screen) return;
      const w = screen.width, h = screen.height;
      if (rep.resized || this.canvas.width !== w || this.canvas.height !== h) {
        this.canvas.width = w;
        this.canvas.height = h;
        rep.resized = false;
        rep.dirty = [0, 0, w, h];
        $("size").textContent = `${w} × ${h}`;
        this._layout();
      }
      const d = rep.dirty;
      if (d && w > 0 && h > 0) {
        const image = new ImageData(screen.pixels(), w, h);
        this.context.putImageData(image, 0, 0, d[0], d[1], d[2] - d[0], d[3] - d[1]);
      }
      rep.dirty = null;
      this._showTime();
    }

    _layout() {
      const c = this.canvas;
      c.classList.toggle("fit", this.fit);
      $("zoom").textContent = this.fit ? "Fit" : "1:1";
      $("zoom").setAttribute("aria-pressed", String(!this.fit));
    }

    setZoom(fit) {
      this.fit = Boolean(fit);
      this._layout();
    }

    savePicture() {
      const stamp = formatTime(this.time).replace(/[:.]/g, "-");
      this.canvas.toBlob((blob) => {
        if (!blob) return;
        const a = document.createElement("a");
        a.href = URL.createObjectURL(blob);
        a.download = `${this.config.name || "recording"}-${stamp}.png`.replace(/[\\/]/g, "_");
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(a.href), 10000);
      }, "image/png");
    }

    // --- the controls

    _wire() {
      document.title = this.config.name ? `${this.config.name} – quell_bridge player` : "quell_bridge player";
      $("title").textContent = this.config.name || "recording";
      $("play").addEventListener("click", () => this.toggle());
      $("back").addEventListener("click", () => this.step(-1));
      $("forward").addEventListener("click", () => this.step(1));
      $("prev-marker").addEventListener("click", () => this.jumpMarker(-1));
      $("next-marker").addEventListener("click", () => this.jumpMarker(1));
      $("zoom").addEventListener("click", () => this.setZoom(!this.fit));
      $("save").addEventListener("click", () => this.savePicture());
      const speed = $("speed");
      for (const s of SPEEDS) speed.add(new Option(`${s}×`, String(s)));
      speed.value = "1";
      speed.addEventListener("change", () => this.setSpeed(speed.value));
      const idle = $("idle");
      for (const s of IDLE_LIMITS) idle.add(new Option(s ? `${s} s` : "off", String(s)));
      idle.value = "0";
      idle.addEventListener("change", () => this.setIdleLimit(idle.value));
      this._wireTimeline();
      document.addEventListener("keydown", (e) => this._key(e));
    }

    _wireTimeline() {
      const bar = $("timeline");
      let dragging = false, wasPlaying = false;
      const timeAt = (e) => {
        const box = bar.getBoundingClientRect();
        return (Math.min(Math.max(e.clientX - box.left, 0), box.width) / Math.max(box.width, 1)) * this.getDuration();
      };
      bar.addEventListener("pointerdown", (e) => {
        if (e.button !== 0 || !this.replay) return;
        dragging = true;
        wasPlaying = this.playing;
        this.pause();
        bar.setPointerCapture(e.pointerId);
        this.seek(timeAt(e));
      });
      bar.addEventListener("pointermove", (e) => {
        const t = timeAt(e);
        const tip = $("tip");
        tip.textContent = formatTime(t);
        tip.style.left = `${(100 * t) / Math.max(this.getDuration(), 1e-9)}%`;
        if (dragging) this.seek(t);
      });
      const stop = (e) => {
        if (!dragging) return;
        dragging = false;
        bar.releasePointerCapture(e.pointerId);
        if (wasPlaying) this.play();
      };
      bar.addEventListener("pointerup", stop);
      bar.addEventListener("pointercancel", stop);
      bar.addEventListener("keydown", (e) => {
        if (e.key === "Home") this.seek(0);
        else if (e.key === "End") this.seek(this.getDuration());
        else return;
        e.preventDefault();
      });
    }

    _key(e) {
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      const tag = e.target && e.target.tagName;
      if (tag === "SELECT" || tag === "INPUT") return;
      const actions = {
        " ": () => this.toggle(),
        k: () => this.toggle(),
        ArrowLeft: () => this.seek(this.time - SEEK_STEP),
        ArrowRight: () => this.seek(this.time + SEEK_STEP),
        ArrowUp: () => this.setSpeed(SPEEDS[Math.min(SPEEDS.indexOf(this.speed) + 1, SPEEDS.length - 1)]),
        ArrowDown: () => this.setSpeed(SPEEDS[Math.max(SPEEDS.indexOf(this.speed) - 1, 0)]),
        "[": () => this.jumpMarker(-1),
        "]": () => this.jumpMarker(1),
        ",": () => this.step(-1),
        ".": () => this.step(1),
        Home: () => this.seek(0),
        End: () => this.seek(this.getDuration()),
        f: () => this.setZoom(!this.fit),
        s: () => this.savePicture(),
        "?": () => $("help").toggleAttribute("open"),
      };
      const action = actions[e.key];
      if (!action) return;
      e.preventDefault();
      action();
    }

    _showPlaying() {
      const b = $("play");
      b.classList.toggle("playing", this.playing);
      b.setAttribute("aria-label", this.playing ? "Pause (space)" : "Play (space)");
      b.title = b.getAttribute("aria-label");
    }

    _showTime() {
      const d = this.getDuration();
      $("time").textContent = `${formatTime(this.time)} / ${formatTime(d)}`;
      $("progress").style.width = `${d > 0 ? (100 * this.time) / d : 0}%`;
      const bar = $("timeline");
      bar.setAttribute("aria-valuemax", String(d));
      bar.setAttribute("aria-valuenow", String(this.time));
      const at = upperBound(this.reader.markerTimes, this.time + 1e-9) - 1;
      const current = at >= 0 ? this.reader.markers[at] : null;
      $("marker").textContent = current ? current.text : "";
      $("marker").title = current ? current.text : "";
    }

    // Markers and the changes of picture size on the timeline, at most one
    // tick of each kind per thousandth of it, and the first MAX_LISTED
    // markers in the list (a file may hold millions).
    _updateTimeline() {
      const r = this.reader, d = this.getDuration();
      const key = `${r.markers.length} ${r.sizes.length} ${d}`;
      if (key === this.timelineKey) return this._showTime();
      this.timelineKey = key;
      const ticks = $("ticks");
      ticks.replaceChildren();
      const put = (items, kind, label) => {
        let last = -1;
        for (const item of items) {
          const slot = d > 0 ? Math.floor((1000 * item.t) / d) : 0;
          if (slot === last) continue;
          last = slot;
          const tick = document.createElement("span");
          tick.className = `tick ${kind}`;
          tick.style.left = `${d > 0 ? (100 * item.t) / d : 0}%`;
          tick.title = `${formatTime(item.t)}  ${label(item)}`;
          ticks.appendChild(tick);
        }
      };
      put(r.markers, "marker", (m) => m.text);
      put(r.sizes, "size", (s) => `${s.width} × ${s.height}`);
      const list = $("markers");
      list.replaceChildren();
      for (const m of r.markers.slice(0, MAX_LISTED)) {
        const item = document.createElement("li");
        const button = document.createElement("button");
        const time = document.createElement("span");
        time.className = "when";
        time.textContent = formatTime(m.t);
        const text = document.createElement("span");
        text.className = "what";
        text.textContent = m.text;
        button.append(time, text);
        button.addEventListener("click", () => this.seek(m.t));
        item.appendChild(button);
        list.appendChild(item);
      }
      if (r.markers.length > MAX_LISTED) {
        const more = document.createElement("li");
        more.className = "more";
        more.textContent = `and ${(r.markers.length - MAX_LISTED).toLocaleString("en")} more (] goes through them)`;
        list.appendChild(more);
      }
      $("marker-count").textContent = r.markers.length.toLocaleString("en");
      this._showTime();
    }

    _noteDamage() {
      const r = this.reader;
      if (r.damage.length === this.damageShown) return;
      this.damageShown = r.damage.length;
      if (!r.damage.length) return;
      const n = r.damage.length;
      this._notice(`This recording is damaged: ${n} ${n === 1 ? "part" : "parts"} (${r.damagedBytes().toLocaleString("en")} bytes) could not be read and are left out. The rest plays.`);
    }

    _liveBadge(on) {
      $("live").hidden = !on;
    }

    _status(text) {
      $("status").textContent = text;
      $("status").hidden = !text;
    }

    _notice(text) {
      const n = $("notice");
      n.textContent = text;
      n.hidden = false;
    }

    _fail(e) {
      if (this.failed) return;
      this.failed = e;
      this.pause();
      this._status("");
      let text;
      if (e instanceof FormatError) text = e.message;
      else if (e && e.name === "MemoryError") text = "The picture of this recording is too large for the player's memory.";
      else text = `The player stopped: ${e && e.message ? e.message : String(e)}`;
      const box = $("error");
      box.textContent = text;
      box.hidden = false;
      for (const control of document.querySelectorAll(".controls button, .controls select")) control.disabled = true;
      $("timeline").setAttribute("aria-disabled", "true");
      document.body.classList.add("failed");
      this._notReady(e);
    }
  }

  // -------------------------------------------------------------------------
  // window.quellPlayer

  function main() {
    let config = {};
    try {
      config = JSON.parse($("quell-config").textContent || "{}");
    } catch (e) {
      config = {};
    }
    const player = new Player(config);
    const api = {
      play: () => player.play(),
      pause: () => player.pause(),
      seek: (t) => player.seek(t),
      getCurrentTime: () => player.getCurrentTime(),
      getDuration: () => player.getDuration(),
      canvas: player.canvas,
      // Beyond the essentials: for pages that embed the player, and tests.
      ready: player.readyPromise,
      isPlaying: () => player.playing,
      setSpeed: (s) => player.setSpeed(s),
      getSpeed: () => player.getSpeed(),
      setIdleLimit: (s) => player.setIdleLimit(s),
      step: (direction) => player.step(direction),
      setZoom: (fit) => player.setZoom(fit),
      getMarkers: () => player.reader.markers.map((m) => ({ t: m.t, text: m.text })),
      getSize: () => (player.replay && player.replay.screen ? [player.replay.screen.width, player.replay.screen.height] : [0, 0]),
      getDamage: () => player.reader.damage.map((d) => d.slice()),
      getStats: () => Object.assign({}, player.stats),
      getError: () => (player.failed ? String(player.failed.message || player.failed) : null),
      isLive: () => Boolean(player.config.live) && !player.reader.ended,
    };
    window.quellPlayer = Object.freeze(api);
    const wasm = $("quell-wasm");
    player.start(base64Bytes(wasm.textContent));
    wasm.textContent = "";
  }

  main();
})();
