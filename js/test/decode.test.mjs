// SPDX-License-Identifier: MIT
// The first image: the corpus decoded to giflib's indices and tables (the .ref
// files), as RGBA and as indices, and what the decode refuses.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { corpus, difference, dorvex, manifest, readRef, source, thrown, toolDecode } from './support.mjs';

const { decode, decodeIndexed, frames, DorvexError, status } = dorvex;
const rows = manifest();

// The expected RGBA of a .ref: its table's colours, alpha 0 at `transparent`.
function refRgba(ref, transparent) {
  const out = new Uint8Array(ref.indices.length * 4);
  ref.indices.forEach((v, i) => {
    out.set(ref.palette.subarray(3 * v, 3 * v + 3), 4 * i);
    out[4 * i + 3] = v === transparent ? 0 : 255;
  });
  return out;
}

test('the corpus decodes to giflib\'s first image', () => {
  let compared = 0;
  for (const [name, row] of rows) {
    const path = join(corpus, name);
    if (row.giflib !== 'ok' || !existsSync(path.replace(/\.gif$/, '.ref'))) continue;
    const ref = readRef(path.replace(/\.gif$/, '.ref'));
    const gif = readFileSync(path);
    const ix = decodeIndexed(gif);
    assert.equal(`${ix.width}x${ix.height}`, `${ref.width}x${ref.height}`, name);
    assert.equal(difference(ix.indices, ref.indices), null, `${name}: indices`);
    assert.equal(ix.palette.length % 3, 0);
    assert.equal(difference(ix.palette, ref.palette.subarray(0, ix.palette.length)), null,
                 `${name}: table`);
    assert.ok(ref.palette.subarray(ix.palette.length).every((v) => v === 0),
              `${name}: the table has more entries than said`);
    const im = decode(gif);
    assert.ok(im.data instanceof Uint8ClampedArray);
    assert.equal(difference(im.data, refRgba(ref, ix.transparent)), null, `${name}: RGBA`);
    compared++;
  }
  assert.ok(compared > 90, `only ${compared} files compared`);
});

// Files giflib reads only in part: the decode gives the C library's indices, and
// throws DAMAGED (the image in `.image`) where the tool says the data is damaged.
test('damaged data gives the C library\'s lines, and DAMAGED', () => {
  let damaged = 0;
  for (const [name, row] of rows) {
    if (!row.giflib.startsWith('partial:')) continue;
    const path = join(corpus, name);
    let image;
    try {
      image = decodeIndexed(readFileSync(path));
    } catch (e) {
      if (e.status !== status.DAMAGED) throw e;
      image = e.image;
      damaged++;
    }
    const c = toolDecode(path);
    assert.equal(`${image.width}x${image.height}`, `${c.image.width}x${c.image.height}`);
    assert.equal(difference(image.indices, c.image.indices), null, name);
  }
  assert.ok(damaged > 20, `only ${damaged} damaged files`);
});

const sample = readFileSync(join(source, 'examples', 'sample.gif'));

test('any view of the bytes decodes alike', () => {
  const want = decode(sample).data;
  const copy = new Uint8Array(sample.length + 8);
  copy.set(sample, 3);
  const views = [
    new Uint8Array(sample),
    sample.buffer.slice(sample.byteOffset, sample.byteOffset + sample.length),
    new DataView(copy.buffer, 3, sample.length),
    new Uint8ClampedArray(copy.buffer, 3, sample.length),
  ];
  for (const v of views) assert.equal(difference(decode(v).data, want), null);
  assert.throws(() => decode('GIF89a'), TypeError);
  assert.throws(() => decode([71, 73, 70]), TypeError);
});

test('failures are DorvexErrors with the status and its text', () => {
  const cases = [
    [new Uint8Array(0), status.ERR_NOT_GIF],
    [new TextEncoder().encode('PNG not a gif'), status.ERR_NOT_GIF],
    [sample.subarray(0, 20), status.ERR_TRUNCATED],
    // The header, screen and global table, then the trailer.
    [new Uint8Array([...sample.subarray(0, 13 + (3 << ((sample[10] & 7) + 1))), 0x3b]),
     status.ERR_NO_IMAGE],
  ];
  for (const [bytes, code] of cases) {
    for (const f of [decode, decodeIndexed, (b) => [...frames(b)]]) {
      const e = thrown(() => f(bytes));
      assert.ok(e instanceof Error);
      assert.equal(e.status, code, `${f.name}: ${e.message}`);
      assert.ok(e.message.length > 5 && !/unknown/.test(e.message), e.message);
    }
  }
});

test('maxPixels refuses larger images before decoding them', () => {
  // sample.gif is 160 x 100.
  assert.equal(decode(sample, { maxPixels: 16000 }).width, 160);
  for (const f of [decode, decodeIndexed, (b, o) => [...frames(b, o)]]) {
    assert.equal(thrown(() => f(sample, { maxPixels: 15999 })).status,
                 status.ERR_TOO_LARGE);
  }
  assert.equal(decode(sample, { maxPixels: 0 }).width, 160);
  assert.equal(decode(sample, { maxPixels: Infinity }).width, 160);
  for (const bad of [-1, NaN, '100']) {
    assert.throws(() => decode(sample, { maxPixels: bad }), TypeError);
  }
});

// Every file of the corpus and of the robustness data, whole, cut and with bytes
// changed: each call returns or throws a DorvexError, and nothing else happens.
test('hostile files give DorvexErrors, never anything else', () => {
  const files = [...rows.keys()].map((n) => join(corpus, n));
  const extra = join(source, 'tests', 'robustness', 'data');
  for (const n of readdirSync(extra)) if (n.endsWith('.gif')) files.push(join(extra, n));
  const next = (() => {
    let s = 12345;
    return () => ((s = (s * 1103515245 + 12345) >>> 0) >>> 8);
  })();
  let failures = 0;
  const attempt = (bytes) => {
    for (const f of [decode, decodeIndexed]) {
      try {
        f(bytes, { maxPixels: 1 << 22 });
      } catch (e) {
        if (!(e instanceof DorvexError)) throw e;
        failures++;
      }
    }
    try {
      for (const frame of frames(bytes, { maxPixels: 1 << 22 })) {
        assert.equal(frame.data.length, frame.width * frame.height * 4);
      }
    } catch (e) {
      if (!(e instanceof DorvexError)) throw e;
      failures++;
    }
  };
  for (const path of files) {
    const gif = readFileSync(path);
    attempt(gif);
    for (const cut of [gif.length >> 1, gif.length - 1, 13, 800]) {
      if (cut < gif.length) attempt(gif.subarray(0, cut));
    }
    for (let k = 0; k < 3; k++) {
      const changed = new Uint8Array(gif);
      for (let j = 0; j < 4; j++) changed[next() % changed.length] = next() & 255;
      attempt(changed);
    }
  }
  assert.ok(failures > 100, `only ${failures} failures`);
});
