// Applies frames onto screens of the WebAssembly decoder and reports what
// each frame did, for tests/test_wasm.py to hold against the native module.
//
//   node wasm_screen.js PLAYER_DIR CASES.json
//
// CASES.json: [{"width": w, "height": h, "frames": [base64, ...]}, ...].
// Prints one JSON array per screen: for each frame, {"rects": [[x, y, w, h],
// ...]} or {"error": [name, message]}, and "sha256" of the picture as RGB
// (after checking that every alpha byte is 255).
"use strict";
const crypto = require("crypto");
const fs = require("fs");
const path = require("path");

const [playerDir, casesFile] = process.argv.slice(2);
const QuellDecoder = require(path.join(playerDir, "decoder.js"));

function rgbDigest(rgba) {
  const rgb = new Uint8Array((rgba.length / 4) * 3);
  for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
    if (rgba[i + 3] !== 255) throw new Error(`alpha ${rgba[i + 3]} at byte ${i + 3}`);
    rgb[j] = rgba[i];
    rgb[j + 1] = rgba[i + 1];
    rgb[j + 2] = rgba[i + 2];
  }
  return crypto.createHash("sha256").update(rgb).digest("hex");
}

(async () => {
  const decoder = await QuellDecoder.load(fs.readFileSync(path.join(playerDir, "orvik5.wasm")));
  const cases = JSON.parse(fs.readFileSync(casesFile, "utf8"));
  const out = [];
  for (const c of cases) {
    const screen = decoder.screen(c.width, c.height);
    const results = [];
    for (const b64 of c.frames) {
      const frame = new Uint8Array(Buffer.from(b64, "base64"));
      const result = {};
      try {
        result.rects = screen.apply(frame);
      } catch (e) {
        if (!(e instanceof QuellDecoder.DecodeError)) throw e;
        result.error = [e.name, e.message];
      }
      result.sha256 = rgbDigest(screen.pixels());
      results.push(result);
    }
    screen.free();
    out.push(results);
  }
  process.stdout.write(JSON.stringify(out));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
