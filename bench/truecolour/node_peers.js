// SPDX-License-Identifier: MIT
// The npm peers of the true-colour benchmark, each at its defaults.
//
//   node node_peers.js sharp|gifenc OUT.gif IN.png...
//
// Several inputs make an animation of 40 ms frames that loops. sharp: its GIF
// output (libvips with its quantiser), the frames joined as an animation. gifenc:
// quantize() of each frame to 256 colours and applyPalette() (gifenc does not
// dither), each frame with its own table.
'use strict';
const fs = require('fs');

async function viaSharp(out, inputs) {
  const sharp = require('sharp');
  sharp.concurrency(0);
  const img = inputs.length === 1 ? sharp(inputs[0]) : sharp(inputs, { join: { animated: true } });
  const opts = inputs.length === 1 ? {} : { delay: inputs.map(() => 40), loop: 0 };
  await img.gif(opts).toFile(out);
}

function viaGifenc(out, inputs) {
  const { GIFEncoder, quantize, applyPalette } = require('gifenc');
  const { PNG } = require('pngjs');
  const gif = GIFEncoder();
  for (const path of inputs) {
    const png = PNG.sync.read(fs.readFileSync(path));
    const palette = quantize(png.data, 256);
    const index = applyPalette(png.data, palette);
    gif.writeFrame(index, png.width, png.height, inputs.length === 1 ? { palette } : { palette, delay: 40, repeat: 0 });
  }
  gif.finish();
  fs.writeFileSync(out, gif.bytes());
}

async function main() {
  const [mode, out, ...inputs] = process.argv.slice(2);
  if (!inputs.length || !['sharp', 'gifenc'].includes(mode)) {
    console.error('usage: node node_peers.js sharp|gifenc OUT.gif IN.png...');
    process.exit(2);
  }
  if (mode === 'sharp') await viaSharp(out, inputs);
  else viaGifenc(out, inputs);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
