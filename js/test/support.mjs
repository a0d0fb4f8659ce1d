// SPDX-License-Identifier: MIT
// What the tests share: the built package (DORVEX_JS_PACKAGE, the folder js/build.sh
// wrote), the tool (DORVEX_TOOL), the corpus and its manifest.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const source = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const corpus = join(source, 'tests', 'data', 'corpus');
export const packageDir = process.env.DORVEX_JS_PACKAGE;
export const tool = process.env.DORVEX_TOOL;
if (!packageDir) throw new Error('DORVEX_JS_PACKAGE must name the built package');

export const dorvex = await import(pathToFileURL(join(packageDir, 'dorvex.node.mjs')).href);

// The manifest's rows by file name: {frames, giflib, ...}.
export function manifest() {
  const lines = readFileSync(join(corpus, 'MANIFEST.tsv'), 'utf8').split('\n');
  const rows = lines.filter((l) => l && !l.startsWith('#'));
  const header = rows.shift().split('\t');
  const byName = new Map();
  for (const row of rows) {
    const cells = row.split('\t');
    byName.set(cells[0], Object.fromEntries(header.map((h, i) => [h, cells[i]])));
  }
  return byName;
}

// A .ref file: the first image's width, height, 256-entry RGB table and indices.
export function readRef(path) {
  const b = readFileSync(path);
  const width = b.readUInt32LE(0);
  const height = b.readUInt32LE(4);
  return { width, height, palette: b.subarray(8, 776), indices: b.subarray(776) };
}

// The RGBA pixels of a 32-bit BMP the tool writes (BGRA lines, bottom-up when its
// height is positive).
export function readBmp32(path) {
  const b = readFileSync(path);
  const offset = b.readUInt32LE(10);
  const width = b.readInt32LE(18);
  const rawHeight = b.readInt32LE(22);
  const bits = b.readUInt16LE(28);
  if (bits !== 32) throw new Error(`${path}: ${bits} bits a pixel`);
  const height = Math.abs(rawHeight);
  const rgba = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++) {
    const from = offset + (rawHeight > 0 ? height - 1 - y : y) * width * 4;
    for (let x = 0; x < width; x++) {
      const s = from + 4 * x;
      const d = 4 * (y * width + x);
      rgba[d] = b[s + 2];
      rgba[d + 1] = b[s + 1];
      rgba[d + 2] = b[s];
      rgba[d + 3] = b[s + 3];
    }
  }
  return { width, height, data: rgba };
}

// The frames `dorvex decode --frames` writes for `gif`, and its exit status.
export function toolFrames(gif) {
  const folder = mkdtempSync(join(tmpdir(), 'dorvex-js-'));
  try {
    let code = 0;
    try {
      execFileSync(tool, ['decode', '--frames', gif, '-o', join(folder, 'f.bmp')],
                   { stdio: ['ignore', 'ignore', 'pipe'] });
    } catch (e) {
      if (typeof e.status !== 'number') throw e;
      code = e.status;
    }
    const names = readdirSync(folder).filter((n) => /^f-\d+\.bmp$/.test(n)).sort();
    return { code, frames: names.map((n) => readBmp32(join(folder, n))) };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// The first place where two byte arrays differ, as text, or null.
export function difference(a, b) {
  if (a.length !== b.length) return `lengths ${a.length} and ${b.length}`;
  for (let i = 0; i < a.length; i++) {
    if (a[i] !== b[i]) return `byte ${i}: ${a[i]} and ${b[i]}`;
  }
  return null;
}

// A deterministic pseudo-random generator (xorshift32).
export function random(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s;
  };
}

// The error `f` throws (failing when it returns), checked to be a DorvexError.
export function thrown(f) {
  try {
    f();
  } catch (e) {
    if (!(e instanceof dorvex.DorvexError)) throw e;
    return e;
  }
  throw new Error('no error was thrown');
}

// The indices of an 8-bit BMP the tool writes (lines bottom-up, padded to 4 bytes).
export function readBmp8(path) {
  const b = readFileSync(path);
  const offset = b.readUInt32LE(10);
  const width = b.readInt32LE(18);
  const height = b.readInt32LE(22);
  const stride = (width + 3) & ~3;
  const indices = new Uint8Array(width * height);
  for (let y = 0; y < height; y++) {
    const from = offset + (height - 1 - y) * stride;
    indices.set(b.subarray(from, from + width), y * width);
  }
  return { width, height, indices };
}

// The first image as `dorvex decode` writes it (an 8-bit BMP), and its exit status.
export function toolDecode(gif) {
  const folder = mkdtempSync(join(tmpdir(), 'dorvex-js-'));
  try {
    let code = 0;
    try {
      execFileSync(tool, ['decode', gif, '-o', join(folder, 'f.bmp')],
                   { stdio: ['ignore', 'ignore', 'pipe'] });
    } catch (e) {
      if (typeof e.status !== 'number') throw e;
      code = e.status;
    }
    return { code, image: readBmp8(join(folder, 'f.bmp')) };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}
