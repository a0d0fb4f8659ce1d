// SPDX-License-Identifier: MIT
// Runs one pure-JavaScript peer's decode on one file in a process of its own, so
// that a peer that runs out of memory or loops on a file takes only that process
// with it (bench.mjs then leaves the file out for that peer). Prints 'ok' or why not.
//   node peer_check.mjs LIBRARY FILE
import { readFileSync } from 'node:fs';

import { decompressFrame, parseGIF } from 'gifuct-js';
import * as modernGif from 'modern-gif';
import omggif from 'omggif';

const say = console.log;
console.log = console.warn = () => {}; // some peers log what they do not know
const [lib, path] = process.argv.slice(2);
const gif = new Uint8Array(readFileSync(path));
try {
  if (lib === 'omggif') {
    const r = new omggif.GifReader(gif);
    r.decodeAndBlitFrameRGBA(0, new Uint8Array(r.width * r.height * 4));
  } else if (lib === 'gifuct-js') {
    const g = parseGIF(gif);
    decompressFrame(g.frames.find((x) => x.image), g.gct, true);
  } else if (lib === 'modern-gif') {
    modernGif.decodeFrame(gif, 0);
  }
  say('ok');
} catch (e) {
  say(String(e.message ?? e).slice(0, 80));
}
