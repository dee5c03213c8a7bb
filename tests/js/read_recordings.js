// Reads recordings with the player's reader (recording.js), for
// tests/test_player_reader.py to hold against quell_bridge.Recording.
//
//   node read_recordings.js PLAYER_DIR FILE...
//
// Prints a JSON array, one entry per file: {"error": message} for what is
// not a recording, else {"frames": [[t, width, height, sha256 of the data],
// ...], "markers": [[t, text], ...], "damage": [[start, end], ...] merged
// where they touch, "complete": bool}.
"use strict";
const crypto = require("crypto");
const fs = require("fs");
const path = require("path");

const [playerDir, ...files] = process.argv.slice(2);
const { RecordingReader, FormatError } = require(path.join(playerDir, "recording.js"));

function merged(ranges) {
  const out = [];
  for (const [a, b] of ranges.slice().sort((x, y) => x[0] - y[0] || x[1] - y[1])) {
    if (out.length && a <= out[out.length - 1][1]) out[out.length - 1][1] = Math.max(b, out[out.length - 1][1]);
    else out.push([a, b]);
  }
  return out;
}

const out = [];
for (const file of files) {
  const reader = new RecordingReader();
  try {
    const data = fs.readFileSync(file);
    // In pieces, as a live page gets them.
    for (let at = 0; at < data.length; at += 7919) {
      reader.append(data.subarray(at, at + 7919));
      reader.scan(Infinity);
    }
    reader.end();
    reader.scan(Infinity);
    reader.finish();
  } catch (e) {
    if (!(e instanceof FormatError)) throw e;
    out.push({ error: e.message });
    continue;
  }
  const f = reader.frames;
  out.push({
    frames: f.t.map((t, i) => [t, f.width[i], f.height[i],
      crypto.createHash("sha256").update(reader.frameBytes(i)).digest("hex")]),
    markers: reader.markers.map((m) => [m.t, m.text]),
    damage: merged(reader.damage),
    complete: reader.complete,
  });
}
process.stdout.write(JSON.stringify(out));
