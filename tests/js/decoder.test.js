// The JavaScript interface of the WebAssembly decoder: its argument checks,
// its failures and the life of a screen. (Its pictures are checked against
// the native module by tests/test_wasm.py.)
"use strict";
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const test = require("node:test");

const dir = process.env.QUELL_PLAYER_DIR;
const QuellDecoder = require(path.join(dir, "decoder.js"));
const load = () => QuellDecoder.load(fs.readFileSync(path.join(dir, "orvik5.wasm")));

test("a new screen is black and opaque", async () => {
  const screen = (await load()).screen(3, 2);
  assert.deepStrictEqual(Array.from(screen.pixels()), [].concat(...Array(6).fill([0, 0, 0, 255])));
});

test("sizes are checked", async () => {
  const decoder = await load();
  assert.throws(() => decoder.screen(1.5, 2), TypeError);
  assert.throws(() => decoder.screen("8", 2), TypeError);
  assert.throws(() => decoder.screen(-1, 2), RangeError);
  assert.throws(() => decoder.screen(8, 2 ** 32), RangeError);
  // 40 GB of picture: more than WebAssembly's memory can hold.
  assert.throws(() => decoder.screen(100000, 100000), { name: "MemoryError", message: "out of memory" });
  assert.strictEqual(decoder.screen(0, 5).pixels().length, 0);
});

test("failures carry the module's messages", async () => {
  const screen = (await load()).screen(16, 16);
  const cases = [
    [[0, 1, 0xa6], "codec_data too short (< 4 bytes)"],
    [[0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0], "unknown mode 4660"],
    [[0, 0, 1, 0xbc, 0, 0, 0, 0], "codec_data too short for bitstream init"],
    [[0, 0, 1, 0xa6, 0, 0, 0, 0xa0, 0, 0, 0, 0], "unknown block flag: 10"],
  ];
  for (const [bytes, message] of cases) {
    assert.throws(() => screen.apply(new Uint8Array(bytes)), (e) => {
      assert.ok(e instanceof QuellDecoder.DecodeError);
      assert.strictEqual(e.name, "ValueError");
      assert.strictEqual(e.message, message);
      return true;
    });
  }
  // FRAME_END at once: nothing painted.
  assert.deepStrictEqual(screen.apply(new Uint8Array([0, 0, 1, 0xbc, 0, 0, 0, 0x90, 0, 0, 0, 0])), []);
});

test("frames are Uint8Arrays; a freed screen is not used", async () => {
  const screen = (await load()).screen(8, 8);
  assert.throws(() => screen.apply([0, 0, 1, 0xbc]), TypeError);
  screen.free();
  screen.free();
  assert.throws(() => screen.apply(new Uint8Array(12)), /freed/);
});

test("screens grow the memory and keep their pictures", async () => {
  const decoder = await load();
  const small = decoder.screen(16, 16);
  const white = new Uint8Array([0, 0, 1, 0xbc, 0, 0, 0, 0, 0, 0, 0, 0]);  // DCT blocks of zero bits
  assert.throws(() => small.apply(white));  // ... until the block limit
  const screens = [];
  for (let i = 0; i < 8; i++) screens.push(decoder.screen(1920, 1080));
  assert.strictEqual(small.pixels().length, 16 * 16 * 4);
  assert.strictEqual(small.pixels()[3], 255);
  for (const s of screens) s.free();
});

test("load sets the whole picture from RGB", async () => {
  const screen = (await load()).screen(2, 1);
  screen.load(new Uint8Array([1, 2, 3, 4, 5, 6]));
  assert.deepStrictEqual(Array.from(screen.pixels()), [1, 2, 3, 255, 4, 5, 6, 255]);
  assert.throws(() => screen.load(new Uint8Array(5)), { name: "ValueError" });
  assert.deepStrictEqual(Array.from(screen.pixels()), [1, 2, 3, 255, 4, 5, 6, 255]);
});
