// SPDX-License-Identifier: MIT
// Memory is given back on every path: 10,000 calls of every kind, failures among
// them, leave the module's heap and memory as they were after the first round.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { corpus, dorvex } from './support.mjs';

const { AnimationWriter, decode, decodeIndexed, encode, frames, memoryUse } = dorvex;

test('10,000 calls leave the heap as it was', () => {
  const fire = readFileSync(join(corpus, 'giflib_fire.gif'));
  const porsche = readFileSync(join(corpus, 'giflib_porsche.gif'));
  const cut = porsche.subarray(0, porsche.length >> 1);
  const first = decodeIndexed(porsche);
  const rgba = new Uint8ClampedArray(64 * 64 * 4).map((_, i) => (i * 37) & 255);
  const calls = [
    () => decode(porsche),
    () => decodeIndexed(fire),
    () => decode(cut), // DAMAGED
    () => decode(porsche.subarray(0, 30)), // TRUNCATED
    () => decode(porsche, { maxPixels: 10 }), // TOO_LARGE
    () => {
      for (const f of frames(fire)) if (f.index === 5) break;
    },
    () => [...frames(cut)],
    () => encode(first),
    () => encode({ width: 64, height: 64, data: rgba }, { colours: 32 }),
    () => encode({ ...first, palette: first.palette.subarray(0, 3) }), // ERR_ARGUMENT
    () => {
      const w = new AnimationWriter({ width: first.width, height: first.height });
      w.addFrame(first);
      w.addFrame(first, { delay: 5 });
      w.finish();
    },
    () => {
      const w = new AnimationWriter({ width: 8, height: 8 });
      w.addFrame({ width: 8, height: 8, indices: new Uint8Array(64), palette: new Uint8Array(6) });
      w.close();
    },
  ];
  const round = () => {
    for (const call of calls) {
      try {
        call();
      } catch (e) {
        if (!(e instanceof dorvex.DorvexError)) throw e;
      }
    }
  };
  round();
  const before = memoryUse();
  const rounds = Math.ceil(10000 / calls.length);
  for (let r = 0; r < rounds; r++) round();
  const after = memoryUse();
  assert.equal(after.heap, before.heap, 'bytes in use');
  assert.equal(after.memory, before.memory, 'the module\'s memory');
  // Between calls the module keeps only the single-picture decoder and encoder
  // (their tables, about 110 KiB) and its own few words.
  assert.ok(before.heap < 160 * 1024, `${before.heap} bytes in use between calls`);
});
