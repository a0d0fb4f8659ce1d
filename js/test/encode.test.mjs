// SPDX-License-Identifier: MIT
// Writing: pictures of at most 256 colours come back exactly, from indices and
// from RGBA; true colour is reduced to the colours asked for; animations come back
// through the frame walk; bad arguments throw before anything is written.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { corpus, difference, dorvex, random, thrown } from './support.mjs';

const { AnimationWriter, decode, decodeIndexed, encode, frames, status } = dorvex;

// A picture of `colours` random colours, as indices and table and as RGBA.
function picture(width, height, colours, seed) {
  const next = random(seed);
  const palette = new Uint8Array(colours * 3).map(() => next() & 255);
  const indices = new Uint8Array(width * height).map(() => next() % colours);
  const data = new Uint8ClampedArray(width * height * 4);
  indices.forEach((v, i) => {
    data.set(palette.subarray(3 * v, 3 * v + 3), 4 * i);
    data[4 * i + 3] = 255;
  });
  return { width, height, indices, palette, data };
}

const distinct = (data) => {
  const seen = new Set();
  for (let i = 0; i < data.length; i += 4) seen.add(data[i] | data[i + 1] << 8 | data[i + 2] << 16);
  return seen.size;
};

test('indexed pictures come back exactly, with the narrowest table', () => {
  for (const [width, height, colours] of [[1, 1, 1], [7, 3, 2], [33, 17, 5], [64, 64, 256],
                                          [300, 2, 129]]) {
    const p = picture(width, height, colours, width * 31 + colours);
    const gif = encode(p);
    const back = decodeIndexed(gif);
    assert.equal(`${back.width}x${back.height}`, `${width}x${height}`);
    assert.equal(difference(back.indices, p.indices), null);
    // The table holds the colours given and black up to its power of two (at least 2).
    const entries = Math.max(2, 2 ** Math.ceil(Math.log2(colours)));
    assert.equal(back.palette.length, 3 * entries);
    assert.equal(difference(back.palette.subarray(0, 3 * colours), p.palette), null);
    assert.ok(back.palette.subarray(3 * colours).every((v) => v === 0));
    assert.equal(back.transparent, -1);
  }
});

test('the corpus\'s first images come back exactly through encode', () => {
  for (const name of ['giflib_porsche.gif', 'giflib_treescap-interlaced.gif', 'giflib_solid2.gif',
                      'giflib_fire.gif']) {
    const first = decodeIndexed(readFileSync(join(corpus, name)));
    const again = decodeIndexed(encode(first));
    assert.equal(difference(again.indices, first.indices), null, name);
    assert.equal(difference(again.palette.subarray(0, first.palette.length), first.palette), null);
  }
});

test('RGBA pictures of at most 256 colours come back exactly', () => {
  for (const [width, height, colours] of [[1, 1, 1], [40, 30, 2], [64, 48, 200], [128, 64, 256]]) {
    const p = picture(width, height, colours, colours + 7);
    for (const dither of ['default', 'floyd-steinberg', 'ordered']) {
      const back = decode(encode(p, { dither }));
      assert.equal(difference(back.data, p.data), null, `${colours} colours, ${dither}`);
    }
  }
});

test('true colour is reduced to the colours asked for, alpha below 128 transparent', () => {
  const width = 96;
  const height = 64;
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = 4 * (y * width + x);
      data.set([x * 255 / width, y * 255 / height, (x + y) & 255, x < 8 ? 0 : 255], i);
    }
  }
  assert.ok(distinct(data) > 256);
  for (const [colours, dither] of [[2, 'none'], [16, 'floyd-steinberg'], [64, 'sierra'],
                                   [256, 'ordered'], [200, false], [32, true]]) {
    const back = decode(encode({ width, height, data }, { colours, dither, quality: 50 }));
    const ix = decodeIndexed(encode({ width, height, data }, { colours, dither }));
    assert.ok(distinct(back.data) <= colours, `${colours}: ${distinct(back.data)} colours`);
    assert.ok(ix.transparent >= 0 && ix.palette.length / 3 <= 256);
    for (let i = 0; i < width * height; i++) {
      assert.equal(back.data[4 * i + 3], data[4 * i + 3] < 128 ? 0 : 255, `alpha of pixel ${i}`);
    }
    // Closer with more colours: the mean error stays small for a smooth picture.
    let error = 0;
    for (let i = 0; i < data.length; i++) if (i % 4 !== 3 && data[i + 3 - (i % 4)] >= 128) error += Math.abs(back.data[i] - data[i]);
    if (colours >= 64) assert.ok(error / (width * height * 3) < 12, `${colours}: ${error}`);
  }
});

test('bad pictures and options throw before anything is written', () => {
  const p = picture(4, 4, 3, 1);
  const typeErrors = [
    () => encode({ ...p, indices: [0, 1, 2] }),
    () => encode({ width: 4, height: 4, data: 'pixels' }),
  ];
  for (const f of typeErrors) assert.throws(f, TypeError);
  const rangeErrors = [
    () => encode({ ...p, width: 0 }),
    () => encode({ ...p, height: 32768 }),
    () => encode({ ...p, width: 2.5 }),
    () => encode({ ...p, indices: p.indices.subarray(1) }),
    () => encode({ ...p, palette: new Uint8Array(4) }),
    () => encode({ ...p, palette: new Uint8Array(0) }),
    () => encode({ ...p, palette: new Uint8Array(771) }),
    () => encode({ width: 4, height: 4, data: p.data.subarray(4) }),
    () => encode({ width: 4, height: 4, data: p.data }, { colours: 1 }),
    () => encode({ width: 4, height: 4, data: p.data }, { colours: 257 }),
    () => encode({ width: 4, height: 4, data: p.data }, { dither: 'diffuse' }),
    () => encode({ width: 4, height: 4, data: p.data }, { quality: 101 }),
  ];
  for (const f of rangeErrors) assert.throws(f, RangeError);
  // An index past the table is the library's ERR_ARGUMENT.
  const beyond = { ...p, indices: p.indices.map((v, i) => (i === 5 ? 3 : v)) };
  assert.equal(thrown(() => encode(beyond)).status, status.ERR_ARGUMENT);
});

// True-colour frames need the library's dorvex_encoder_add_rgba_frame.
const rgbaFrames = (() => {
  const w = new AnimationWriter({ width: 1, height: 1 });
  try {
    w.addFrame(new Uint8Array(4));
    return true;
  } catch {
    return false;
  } finally {
    w.close();
  }
})();

test('animations of RGBA frames come back frame by frame', {
  skip: !rgbaFrames && 'this library has no dorvex_encoder_add_rgba_frame',
}, () => {
  const width = 40;
  const height = 30;
  const shots = [0, 1, 2, 3].map((k) => {
    const data = new Uint8ClampedArray(width * height * 4);
    for (let i = 0; i < width * height; i++) {
      const x = i % width;
      const on = x >= 8 * k && x < 8 * k + 10;
      data.set(on ? [250, 20, 20, 255] : [10, 10, 90, 255], 4 * i);
    }
    return data;
  });
  const seen = [];
  const writer = new AnimationWriter({ width, height, loop: 3, onProgress: (d, t) => seen.push([d, t]) });
  shots.forEach((s, k) => writer.addFrame(s, { delay: 10 * (k + 1) }));
  const gif = writer.finish();
  const walk = frames(gif);
  const got = [...walk];
  assert.equal(got.length, 4);
  got.forEach((f, k) => {
    assert.equal(f.delay, 10 * (k + 1));
    assert.equal(difference(f.data, shots[k]), null, `frame ${k}`);
  });
  assert.equal(walk.loopCount, 3);
  assert.ok(seen.length > 0 && seen.at(-1)[0] === seen.at(-1)[1], JSON.stringify(seen));
  // Finished, the writer is closed.
  assert.equal(thrown(() => writer.addFrame(shots[0])).status, status.ERR_STATE);
  assert.equal(thrown(() => writer.finish()).status, status.ERR_STATE);
});

test('animations of indexed frames keep their placement, disposal and transparency', () => {
  const a = picture(20, 10, 4, 3);
  const b = picture(6, 5, 3, 4);
  const writer = new AnimationWriter({ width: 20, height: 10, loop: null });
  writer.addFrame(a, { delay: 7 });
  writer.addFrame({ ...b, indices: b.indices.map((v, i) => (i < 6 ? 2 : v)) },
                  { left: 3, top: 4, transparent: 2, delay: 9, disposal: 2 });
  writer.addFrame(b, { left: 0, top: 0 });
  const walk = frames(writer.finish());
  const [first, second, third] = [...walk];
  assert.equal(walk.loopCount, -1);
  assert.equal(difference(first.data, decode(encode(a)).data), null);
  assert.equal(second.delay, 9);
  // The second frame's transparent top line leaves the first frame showing there.
  for (let x = 3; x < 9; x++) {
    const i = 4 * (4 * 20 + x);
    assert.equal(difference(second.data.subarray(i, i + 4), first.data.subarray(i, i + 4)), null);
  }
  // Disposal 2 cleared the second frame's rectangle before the third was drawn.
  const i = 4 * (8 * 20 + 8);
  assert.equal(difference(third.data.subarray(i, i + 4), new Uint8Array(4)), null);
  assert.equal(third.data[3], 255);
});

test('a writer refuses bad frames and goes on; close() drops it', () => {
  assert.throws(() => new AnimationWriter({ width: 0, height: 4 }), RangeError);
  assert.throws(() => new AnimationWriter({ width: 4, height: 4, loop: -1 }), RangeError);
  assert.throws(() => new AnimationWriter({ width: 4, height: 4, palette: 'some' }), RangeError);
  const writer = new AnimationWriter({ width: 4, height: 4 });
  assert.throws(() => writer.addFrame(new Uint8Array(15)), RangeError);
  assert.throws(() => writer.addFrame(new Uint8Array(64), { delay: 65536 }), RangeError);
  const p = picture(4, 4, 2, 9);
  assert.equal(thrown(() => writer.addFrame(p, { left: 1 })).status, status.ERR_ARGUMENT);
  writer.addFrame(p);
  assert.equal(decodeIndexed(writer.finish()).indices.length, 16);
  const dropped = new AnimationWriter({ width: 4, height: 4 });
  dropped.addFrame(p);
  dropped.close();
  assert.equal(thrown(() => dropped.finish()).status, status.ERR_STATE);
  const empty = new AnimationWriter({ width: 4, height: 4 });
  assert.equal(thrown(() => empty.finish()).status, status.ERR_NO_IMAGE);
});
