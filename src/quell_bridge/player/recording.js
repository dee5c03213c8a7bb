// A reader of recordings (docs/RECORDING.md, version 1) for the player, in
// the browser and in Node.js:
//
//   const reader = new QuellRecording.RecordingReader();
//   reader.append(bytes);        // as they arrive, any number of times
//   reader.end();                // no more will come
//   reader.scan(deadline);       // true once all that arrived is read
//   reader.finish();             // what is left is a torn tail
//   reader.frames, .markers, .snapshots, .damage, .duration
//
// A recording is outside input. Every record is checked as the format says
// and what is damaged is skipped, its byte range kept in `damage`; every
// length is checked before it is used; a snapshot inflates to at most one
// byte more than its picture. `scan` stops at its deadline, so that a page
// can read a large file in slices.
(function (root, factory) {
  if (typeof module === "object" && module.exports) module.exports = factory();
  else root.QuellRecording = factory();
})(typeof self !== "undefined" ? self : this, function () {
  "use strict";

  // -------------------------------------------------------------------------
  // The format

  const MAGIC = [0x89, 0x51, 0x52, 0x45, 0x43, 0x0d, 0x0a, 0x1a];
  const VERSION = 1;
  const FILE_HEADER = 16;
  const SYNC = [0xab, 0x51, 0x52, 0x1d];
  const HEADER = 24; // sync, kind, reserved, length, t, CRC
  const OVERHEAD = HEADER + 4;
  const START = 1, FRAME = 2, MARKER = 3, SNAPSHOT = 4, CLOSE = 6;
  const MAX_SIDE = 65535;
  const MAX_PIXELS = 1 << 26;
  const MAX_TIME = 2 ** 32;
  // The kinds whose payload is read whole, and the most it may hold.
  const KEPT = new Map([[START, 4096], [MARKER, 65536], [CLOSE, 8]]);
  const FRAME_PREFIX = 8; // width, height
  const SNAPSHOT_PREFIX = 20; // after (u64), width, height, method, 3 reserved bytes
  const SNAPSHOT_ZLIB = 1;

  const CRC_TABLE = (() => {
    const t = new Int32Array(256 * 4);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      t[n] = c;
    }
    // Four bytes a step (slicing by four).
    for (let n = 0; n < 256; n++) {
      for (let s = 1; s < 4; s++) t[s * 256 + n] = (t[(s - 1) * 256 + n] >>> 8) ^ t[t[(s - 1) * 256 + n] & 0xff];
    }
    return t;
  })();

  function crc32(bytes, start, end) {
    const t = CRC_TABLE;
    let c = -1;
    let i = start;
    for (; i + 4 <= end; i += 4) {
      c ^= bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24);
      c = t[768 + (c & 0xff)] ^ t[512 + ((c >>> 8) & 0xff)] ^ t[256 + ((c >>> 16) & 0xff)] ^ t[c >>> 24];
    }
    for (; i < end; i++) c = t[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return (c ^ -1) >>> 0;
  }

  const validTime = (t) => t >= 0 && t <= MAX_TIME; // false for NaN
  const validSize = (w, h) => w <= MAX_SIDE && h <= MAX_SIDE && w * h <= MAX_PIXELS;

  class FormatError extends Error {}

  // The records of a recording, read as its bytes arrive: every sound
  // FRAME, MARKER and SNAPSHOT in tables, the damaged byte ranges apart.
  class RecordingReader {
    constructor() {
      this.bytes = new Uint8Array(0);
      this.size = 0; // bytes received
      this.pos = FILE_HEADER; // where the next record starts
      this.view = new DataView(this.bytes.buffer);
      this.headerChecked = false;
      this.complete = false; // a CLOSE record was read
      this.ended = false; // no more bytes will come (end() was called)
      this.start = null; // wall-clock start, ms since 1970
      this.frames = { offset: [], length: [], end: [], t: [], width: [], height: [] };
      this.markers = []; // {t, text}
      this.markerTimes = []; // their times, for searching
      this.sizes = []; // {t, width, height} of the first frame and of each that changes the size
      this.snapshots = []; // {offset, length, t, width, height, after, frames}, by frames
      this.damage = []; // [start, end)
      this.lastT = 0;
      this.resyncFrom = -1; // where a search for the next header stopped
    }

    append(chunk) {
      if (this.ended) throw new Error("the recording has ended");
      const need = this.size + chunk.length;
      if (need > this.bytes.length) {
        const grown = new Uint8Array(Math.max(need, Math.min(2 * this.bytes.length, need + (256 << 20))));
        grown.set(this.bytes.subarray(0, this.size));
        this.bytes = grown;
        this.view = new DataView(grown.buffer);
      }
      this.bytes.set(chunk, this.size);
      this.size = need;
    }

    // Reads records until the bytes received run out or `deadline`
    // (performance.now()) passes; true when it stopped for want of bytes.
    scan(deadline) {
      if (!this.headerChecked) {
        if (this.size < FILE_HEADER) {
          if (this.ended) throw new FormatError("This is not a recording: the file is too short.");
          return true;
        }
        for (let i = 0; i < MAGIC.length; i++) {
          if (this.bytes[i] !== MAGIC[i]) throw new FormatError("This is not a recording: its first bytes are not a recording's.");
        }
        const version = this.view.getUint32(8, true);
        if (version !== VERSION) throw new FormatError(`This recording is of version ${version}; this player reads version ${VERSION}.`);
        this.headerChecked = true;
      }
      while (!this.complete) {
        if (!this._step()) return true;
        if (performance.now() > deadline) return false;
      }
      return true;
    }

    // No more bytes will come: a record that would end beyond them is
    // damaged when a sound record starts inside it (its length lies).
    end() {
      this.ended = true;
    }

    // After the last scan once the bytes have ended: what is left is a torn
    // tail, damaged.
    finish() {
      this.ended = true;
      if (!this.headerChecked) this.scan(Infinity);
      if (this.headerChecked && this.pos < this.size) {
        this.damage.push([this.pos, this.size]);
        this.pos = this.size;
      }
    }

    // A sound record header at `at`: [kind, length, t], else null.
    _header(at) {
      if (at + HEADER > this.size) return null;
      const b = this.bytes;
      if (b[at] !== SYNC[0] || b[at + 1] !== SYNC[1] || b[at + 2] !== SYNC[2] || b[at + 3] !== SYNC[3]) return null;
      if (crc32(b, at, at + 20) !== this.view.getUint32(at + 20, true)) return null;
      return [b[at + 4], this.view.getUint32(at + 8, true), this.view.getFloat64(at + 12, true)];
    }

    // One record, or one damaged range; false when the bytes run out first.
    _step() {
      const pos = this.pos;
      if (pos + HEADER > this.size) return false;
      const header = this._header(pos);
      if (header === null) {
        const found = this._resync(Math.max(pos + 1, this.resyncFrom));
        if (found < 0) return false;
        this.resyncFrom = -1;
        this.damage.push([pos, found]);
        this.pos = found;
        return true;
      }
      const [kind, length, t] = header;
      const end = pos + OVERHEAD + length;
      if (end > this.size) {
        const found = this.ended ? this._resync(Math.max(pos + 1, this.resyncFrom)) : -1;
        if (found < 0) return false;
        this.resyncFrom = -1;
        this.damage.push([pos, found]);
        this.pos = found;
        return true;
      }
      this.pos = end;
      const payload = pos + HEADER;
      const limit = KEPT.get(kind);
      if ((limit !== undefined && length > limit) ||
          crc32(this.bytes, payload, payload + length) !== this.view.getUint32(payload + length, true) ||
          !this._take(kind, pos, end, t, payload, length)) {
        this.damage.push([pos, end]);
      }
      return true;
    }

    // The next sound header from `from`, or -1 (remembering where to go on).
    _resync(from) {
      const b = this.bytes;
      for (let i = from; i + HEADER <= this.size; i++) {
        if (b[i] === SYNC[0] && b[i + 1] === SYNC[1] && this._header(i) !== null) return i;
      }
      this.resyncFrom = Math.max(from, this.size - HEADER + 1);
      return -1;
    }

    _take(kind, offset, end, t, payload, length) {
      if (!validTime(t)) return false;
      const v = this.view;
      switch (kind) {
        case START:
          if (offset !== FILE_HEADER || length < 8) return false;
          this.start = Number(v.getBigInt64(payload, true)) / 1e6;
          return true;
        case FRAME: {
          if (t < this.lastT || length < FRAME_PREFIX) return false;
          const w = v.getUint32(payload, true), h = v.getUint32(payload + 4, true);
          if (!validSize(w, h)) return false;
          const f = this.frames;
          const n = f.t.length;
          if (n === 0 || f.width[n - 1] !== w || f.height[n - 1] !== h) this.sizes.push({ t, width: w, height: h });
          f.offset.push(payload + FRAME_PREFIX);
          f.length.push(length - FRAME_PREFIX);
          f.end.push(end);
          f.t.push(t);
          f.width.push(w);
          f.height.push(h);
          this.lastT = t;
          return true;
        }
        case MARKER: {
          if (t < this.lastT) return false;
          let text;
          try {
            text = new TextDecoder("utf-8", { fatal: true }).decode(this.bytes.subarray(payload, payload + length));
          } catch (e) {
            return false;
          }
          this.markers.push({ t, text });
          this.markerTimes.push(t);
          this.lastT = t;
          return true;
        }
        case SNAPSHOT: {
          if (length < SNAPSHOT_PREFIX) return false;
          const after = Number(v.getBigUint64(payload, true));
          const w = v.getUint32(payload + 8, true), h = v.getUint32(payload + 12, true);
          if (after > offset || this.bytes[payload + 16] !== SNAPSHOT_ZLIB || !validSize(w, h)) return false;
          const frames = upperBound(this.frames.end, after);
          const s = { offset: payload + SNAPSHOT_PREFIX, length: length - SNAPSHOT_PREFIX, t, width: w, height: h, frames, picture: null };
          this.snapshots.splice(upperBound(this.snapshots.map((x) => x.frames), frames), 0, s);
          return true;
        }
        case CLOSE:
          // A recorder writes nothing after its CLOSE record: one that more
          // bytes follow (a splice, recordings joined end to end) is
          // damage, and the records after it still read.
          if (end < this.size) return false;
          this.complete = true;
          this.ended = true;
          return true;
        default:
          // INDEX, and kinds of later versions: nothing to take.
          return true;
      }
    }

    get frameCount() {
      return this.frames.t.length;
    }

    get duration() {
      return this.lastT;
    }

    frameBytes(i) {
      const f = this.frames;
      return this.bytes.subarray(f.offset[i], f.offset[i] + f.length[i]);
    }

    // A snapshot whose picture did not inflate as it should: its record is damage.
    snapshotDamaged(s) {
      s.damaged = true;
      this.damage.push([s.offset - HEADER - SNAPSHOT_PREFIX, s.offset + s.length + 4]);
    }

    damagedBytes() {
      let n = 0;
      for (const [a, b] of this.damage) n += b - a;
      return n;
    }
  }

  // The number of entries of the sorted array `a` that are at most `x`.
  function upperBound(a, x) {
    let lo = 0, hi = a.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (a[mid] <= x) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // A snapshot's picture, inflated: exactly width x height x 3 bytes, else
  // null (damaged). Never inflates more than one byte past the picture.
  async function inflateSnapshot(reader, s) {
    const want = s.width * s.height * 3;
    if (typeof DecompressionStream !== "function") return null;
    const out = new Uint8Array(want);
    let got = 0;
    try {
      const stream = new Blob([reader.bytes.subarray(s.offset, s.offset + s.length)])
        .stream().pipeThrough(new DecompressionStream("deflate"));
      const r = stream.getReader();
      for (;;) {
        const { done, value } = await r.read();
        if (done) break;
        if (got + value.length > want) {
          r.cancel().catch(() => {});
          return null;
        }
        out.set(value, got);
        got += value.length;
      }
    } catch (e) {
      return null; // not a zlib stream, or bytes after its end
    }
    return got === want ? out : null;
  }

  function lowerBound(a, x) {
    let lo = 0, hi = a.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (a[mid] < x) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  return { RecordingReader, FormatError, upperBound, lowerBound, inflateSnapshot, crc32 };
});
