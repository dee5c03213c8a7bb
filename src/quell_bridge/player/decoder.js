// The frame decoder in WebAssembly, for pages and for Node.js.
//
//   const decoder = await QuellDecoder.load(wasmBytes);
//   const screen = decoder.screen(width, height);   // black
//   const rects = screen.apply(frameBytes);          // [[x, y, w, h], ...]
//   screen.pixels()                                  // RGBA, width * height * 4
//   screen.load(rgbBytes)                            // the whole picture, RGB
//
// `apply` paints one frame and returns the painted cells as rectangles
// clipped to the picture, one per run of painted cells in a row of cells;
// a frame that fails throws a DecodeError (its `name` the Python exception's:
// ValueError, MemoryError, PanicException; its message the same text) and
// leaves the picture as it was. The array from `pixels` is a view of the
// decoder's memory: read it before the next call of the decoder.
(function (root, factory) {
  if (typeof module === "object" && module.exports) module.exports = factory();
  else root.QuellDecoder = factory();
})(typeof self !== "undefined" ? self : this, function () {
  "use strict";

  const KINDS = [null, "ValueError", "MemoryError", "PanicException"];
  const MAX_SIDE = 0xffffffff;

  class DecodeError extends Error {
    constructor(kind, message) {
      super(message);
      this.name = kind;
    }
  }

  function checkSide(name, value) {
    if (!Number.isInteger(value)) throw new TypeError(`${name} must be an integer, not ${value}`);
    if (value < 0 || value > MAX_SIDE) throw new RangeError(`${name} must be between 0 and ${MAX_SIDE}, not ${value}`);
  }

  class Screen {
    constructor(decoder, width, height) {
      checkSide("width", width);
      checkSide("height", height);
      this._x = decoder._exports;
      this.width = width;
      this.height = height;
      this._handle = this._x.quell_screen_new(width, height);
      if (this._handle === 0) throw new DecodeError("MemoryError", "out of memory");
    }

    apply(frame) {
      const x = this._x;
      const h = this._copyIn(frame, "frame");
      const status = x.quell_screen_apply(h, frame.length);
      if (status !== 0) {
        const text = new Uint8Array(x.memory.buffer, x.quell_screen_message(h), x.quell_screen_message_size(h));
        throw new DecodeError(KINDS[status] || "PanicException", new TextDecoder().decode(text));
      }
      const count = x.quell_screen_rect_count(h);
      const figures = new Uint32Array(x.memory.buffer, x.quell_screen_rects(h), count * 4);
      const rects = new Array(count);
      for (let i = 0; i < count; i++) rects[i] = [figures[4 * i], figures[4 * i + 1], figures[4 * i + 2], figures[4 * i + 3]];
      return rects;
    }

    // Sets the whole picture from width * height * 3 bytes of RGB.
    load(rgb) {
      const h = this._copyIn(rgb, "picture");
      if (this._x.quell_screen_load(h, rgb.length) !== 0) {
        throw new DecodeError("ValueError", `a ${this.width} x ${this.height} picture has ${this.width * this.height * 3} bytes, not ${rgb.length}`);
      }
    }

    // Copies the bytes into the decoder's room for them; the screen's handle.
    _copyIn(bytes, what) {
      if (!(bytes instanceof Uint8Array)) throw new TypeError(`the ${what} must be a Uint8Array`);
      const x = this._x;
      const h = this._live();
      const room = x.quell_screen_frame(h, bytes.length);
      if (room === 0) throw new DecodeError("MemoryError", "out of memory");
      new Uint8Array(x.memory.buffer, room, bytes.length).set(bytes);
      return h;
    }

    // The picture as RGBA, a view of the decoder's memory.
    pixels() {
      const x = this._x;
      const size = this.width * this.height * 4;
      if (size === 0) return new Uint8ClampedArray(0);
      return new Uint8ClampedArray(x.memory.buffer, x.quell_screen_rgba(this._live()), size);
    }

    free() {
      if (this._handle !== 0) this._x.quell_screen_free(this._handle);
      this._handle = 0;
    }

    _live() {
      if (this._handle === 0) throw new Error("the screen was freed");
      return this._handle;
    }
  }

  class Decoder {
    constructor(instance) {
      this._exports = instance.exports;
      this._exports._initialize();
    }
    screen(width, height) {
      return new Screen(this, width, height);
    }
  }

  async function load(wasmBytes) {
    const imports = {
      env: { emscripten_notify_memory_growth() {} },
      wasi_snapshot_preview1: {
        proc_exit(code) {
          throw new DecodeError("PanicException", `the decoder stopped (status ${code})`);
        },
      },
    };
    const { instance } = await WebAssembly.instantiate(wasmBytes, imports);
    return new Decoder(instance);
  }

  return { load, DecodeError };
});
