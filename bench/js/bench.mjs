// SPDX-License-Identifier: MIT
// dorvex's WebAssembly package beside JavaScript GIF libraries, in one Node process,
// on a folder of GIFs whose names start with their category:
//
//   node bench.mjs --package DIR --corpus DIR [--native PATH] [--passes N] [--out FILE]
//                  [--jobs decode,encode,truecolour]
//
// Jobs: decode (GIF bytes to the first frame's RGBA), encode (indices and table
// to GIF bytes) and true colour (RGBA of more than 256 colours to GIF bytes: the
// photo_ and flat_ pictures decoded and halved by sharp's Lanczos). Before timing,
// every decoder's pixels are checked against dorvex's and every indexed encoder's
// file is decoded back to its input; a library that differs on a file is not timed
// on it (listed). A timing is the mean of calls repeated for at least 20 ms after a
// warm-up call; libraries take turns file by file, in an order that moves on each
// pass; a result is the median over the passes of a category's summed times.
// --native runs native_bench (the same glue over the C library) on the same files.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import gifenc from 'gifenc';
import GIFEncoder from 'gifencoder';
import { decompressFrame, parseGIF } from 'gifuct-js';
import * as modernGif from 'modern-gif';
import omggif from 'omggif';
import sharp from 'sharp';

const args = Object.fromEntries(process.argv.slice(2).reduce((a, v, i, all) => {
  if (v.startsWith('--')) a.push([v.slice(2), all[i + 1]]);
  return a;
}, []));
const passes = Number(args.passes ?? 3);
const jobs = (args.jobs ?? 'decode,encode,truecolour').split(',');
const dorvex = await import(pathToFileURL(join(args.package, 'dorvex.node.mjs')).href);
sharp.concurrency(1); // one thread, as every other library here has

const category = (name) => {
  const m = /^(photo|flat|icon|int|low16|low2|sys)_/.exec(name);
  if (!m) return 'other';
  return m[1].startsWith('low') ? 'low' : m[1];
};

// ---- The inputs -----------------------------------------------------------------
const names = readdirSync(args.corpus).filter((n) => n.endsWith('.gif')).sort();
const files = names.map((name) => {
  const gif = new Uint8Array(readFileSync(join(args.corpus, name)));
  return { name, category: category(name), gif, indexed: dorvex.decodeIndexed(gif) };
});
const truecolour = [];
for (const f of files) {
  if (f.category !== 'photo' && f.category !== 'flat') continue;
  const { width, height, data } = dorvex.decode(f.gif);
  const w = Math.max(1, width >> 1);
  const h = Math.max(1, height >> 1);
  const half = await sharp(Buffer.from(data.buffer), { raw: { width, height, channels: 4 } })
    .resize(w, h, { kernel: 'lanczos3' }).raw().toBuffer();
  truecolour.push({ name: f.name, category: f.category, width: w, height: h, data: new Uint8Array(half) });
}

// ---- The libraries, job by job (pure: written in JavaScript) ----------------------
const pow2 = (n) => Math.max(2, 2 ** Math.ceil(Math.log2(Math.max(1, n))));
const decoders = {
  dorvex: { run: (f) => dorvex.decode(f.gif).data },
  omggif: {
    pure: true,
    run: (f) => {
      const r = new omggif.GifReader(f.gif);
      const px = new Uint8Array(r.width * r.height * 4);
      r.decodeAndBlitFrameRGBA(0, px);
      return px;
    },
  },
  'gifuct-js': {
    pure: true,
    run: (f) => {
      const g = parseGIF(f.gif);
      return decompressFrame(g.frames.find((x) => x.image), g.gct, true).patch;
    },
  },
  'modern-gif': { pure: true, run: (f) => modernGif.decodeFrame(f.gif, 0).data },
  sharp: { run: async (f) => sharp(f.gif).ensureAlpha().raw().toBuffer() },
};

const encoders = {
  dorvex: { run: (f) => dorvex.encode(f.indexed) },
  omggif: {
    pure: true,
    run: (f) => {
      const { width, height, indices, palette } = f.indexed;
      const colours = [];
      for (let i = 0; i < pow2(palette.length / 3); i++) {
        colours.push(i * 3 < palette.length
          ? palette[3 * i] << 16 | palette[3 * i + 1] << 8 | palette[3 * i + 2] : 0);
      }
      const out = new Uint8Array(width * height * 2 + 4096);
      const w = new omggif.GifWriter(out, width, height, { palette: colours });
      w.addFrame(0, 0, width, height, indices);
      return out.subarray(0, w.end());
    },
  },
  gifenc: {
    pure: true,
    run: (f) => {
      const { width, height, indices, palette } = f.indexed;
      const table = [];
      for (let i = 0; i < palette.length; i += 3) table.push([palette[i], palette[i + 1], palette[i + 2]]);
      const e = gifenc.GIFEncoder();
      e.writeFrame(indices, width, height, { palette: table });
      e.finish();
      return e.bytes();
    },
  },
};

const reducers = {
  dorvex: { run: (t) => dorvex.encode(t) },
  // As gifenc reduces: without dithering.
  'dorvex, no dithering': { run: (t) => dorvex.encode(t, { dither: 'none' }) },
  gifenc: {
    pure: true,
    run: (t) => {
      const palette = gifenc.quantize(t.data, 256);
      const index = gifenc.applyPalette(t.data, palette);
      const e = gifenc.GIFEncoder();
      e.writeFrame(index, t.width, t.height, { palette });
      e.finish();
      return e.bytes();
    },
  },
  gifencoder: {
    pure: true,
    run: (t) => {
      const e = new GIFEncoder(t.width, t.height);
      e.start();
      e.setQuality(10);
      e.addFrame(t.data);
      e.finish();
      return e.out.getData();
    },
  },
  'modern-gif': {
    pure: true,
    run: async (t) => new Uint8Array(await modernGif.encode({
      width: t.width, height: t.height, frames: [{ data: t.data, delay: 0 }], maxColors: 255,
    })),
  },
  sharp: {
    run: async (t) => sharp(Buffer.from(t.data.buffer, t.data.byteOffset, t.data.length),
                            { raw: { width: t.width, height: t.height, channels: 4 } }).gif().toBuffer(),
  },
};

// ---- Checks -------------------------------------------------------------------------
const excluded = [];
async function check(job, libraries, inputs, ok) {
  for (const [lib, l] of Object.entries(libraries)) {
    l.skip = new Set();
    for (const input of inputs) {
      let why = null;
      try {
        why = ok(input, await l.run(input));
      } catch (e) {
        why = String(e.message ?? e).slice(0, 80);
      }
      if (why) {
        l.skip.add(input.name);
        if (why !== 'refused') excluded.push(`${job}, ${lib}, ${input.name}: ${why}`);
      }
    }
  }
}
const sameRgba = (f, px) => {
  const want = dorvex.decode(f.gif).data;
  if (px.length !== want.length) return `${px.length} bytes, not ${want.length}`;
  for (let i = 0; i < want.length; i += 4) {
    if (px[i + 3] !== want[i + 3]) return `alpha of pixel ${i / 4}`;
    if (want[i + 3] && (px[i] !== want[i] || px[i + 1] !== want[i + 1] || px[i + 2] !== want[i + 2])) {
      return `colour of pixel ${i / 4}`;
    }
  }
  return null;
};
const sameIndices = (f, gif) => {
  const back = dorvex.decodeIndexed(gif);
  const a = back.indices;
  const b = f.indexed.indices;
  if (a.length !== b.length) return 'size';
  for (let i = 0; i < a.length; i++) {
    const p = 3 * a[i];
    const q = 3 * b[i];
    const pa = back.palette;
    const pb = f.indexed.palette;
    if (pa[p] !== pb[q] || pa[p + 1] !== pb[q + 1] || pa[p + 2] !== pb[q + 2]) return `pixel ${i}`;
  }
  return null;
};
const quality = new Map(); // library -> [sum of squared errors, samples, bytes]
const decodesBack = (lib) => (t, gif) => {
  const back = dorvex.decode(gif).data;
  if (back.length !== t.data.length) return 'size';
  let se = 0;
  for (let i = 0; i < back.length; i++) {
    if (i % 4 !== 3) se += (back[i] - t.data[i]) ** 2;
  }
  const q = quality.get(lib) ?? [0, 0, 0];
  quality.set(lib, [q[0] + se, q[1] + t.width * t.height * 3, q[2] + gif.length]);
  return null;
};

// A pure-JavaScript decoder first meets each file in a process of its own: one
// that fails there (out of memory, 30 s without an answer, an exception) is not
// run on that file in this process.
const isolated = (lib, f) => {
  try {
    const said = execFileSync(process.execPath, ['--max-old-space-size=2048',
      fileURLToPath(new URL('./peer_check.mjs', import.meta.url)), lib, join(args.corpus, f.name)],
    { encoding: 'utf8', timeout: 30000, stdio: ['ignore', 'pipe', 'ignore'] }).trim();
    return said === 'ok' ? null : said;
  } catch (e) {
    return e.signal ? `stopped (${e.signal}): out of memory or no answer in 30 s` : `exit ${e.status}`;
  }
};
const quiet = console.log;
for (const [lib, l] of jobs.includes('decode') ? Object.entries(decoders) : []) {
  if (!l.pure) continue;
  const run = l.run;
  const refused = new Set();
  for (const f of files) {
    const why = isolated(lib, f);
    if (why) {
      refused.add(f.name);
      excluded.push(`decode, ${lib}, ${f.name}: ${why}`);
    }
  }
  l.run = (f) => {
    if (refused.has(f.name)) throw new Error('refused');
    return run(f);
  };
}
console.log = console.warn = () => {}; // the peers' messages about blocks they do not know
if (jobs.includes('decode')) await check('decode', decoders, files, sameRgba);
if (jobs.includes('encode')) await check('encode', encoders, files, sameIndices);
for (const [lib, l] of jobs.includes('truecolour') ? Object.entries(reducers) : []) {
  l.skip = new Set();
  for (const t of truecolour) {
    try {
      decodesBack(lib)(t, await l.run(t));
    } catch (e) {
      l.skip.add(t.name);
      excluded.push(`true colour, ${lib}, ${t.name}: ${String(e.message ?? e).slice(0, 80)}`);
    }
  }
}

// ---- Timing ---------------------------------------------------------------------------
async function time(run, input) {
  await run(input);
  let calls = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  do {
    await run(input);
    calls++;
    elapsed = process.hrtime.bigint() - start;
  } while (elapsed < 20_000_000n);
  return Number(elapsed) / 1e9 / calls;
}

async function measure(libraries, inputs) {
  const names = Object.keys(libraries);
  const perPass = [];
  for (let pass = 0; pass < passes; pass++) {
    const sums = {};
    for (const [k, input] of inputs.entries()) {
      for (let j = 0; j < names.length; j++) {
        const lib = names[(j + k + pass) % names.length];
        if (libraries[lib].skip.has(input.name)) continue;
        const t = await time(libraries[lib].run, input);
        for (const c of [input.category, 'all']) {
          sums[lib] ??= {};
          sums[lib][c] = (sums[lib][c] ?? 0) + t;
        }
      }
    }
    perPass.push(sums);
  }
  return perPass;
}

// Files every library of a job was timed on, so that the sums compare.
function common(libraries, inputs) {
  return inputs.filter((i) => Object.values(libraries).every((l) => !l.skip?.has(i.name)));
}

const results = {};
if (jobs.includes('decode')) results.decode = await measure(decoders, common(decoders, files));
if (jobs.includes('encode')) results.encode = await measure(encoders, common(encoders, files));
if (jobs.includes('truecolour')) {
  results['true colour'] = await measure(reducers, common(reducers, truecolour));
}
const inputsOf = {
  decode: common(decoders, files),
  encode: common(encoders, files),
  'true colour': common(reducers, truecolour),
};

let native = null;
if (args.native) {
  const list = join(process.env.TMPDIR ?? '/tmp', `dorvex-native-${process.pid}.txt`);
  writeFileSync(list, [
    ...(results.decode ? inputsOf.decode.map((f) => `decode ${f.name}`) : []),
    ...(results.encode ? inputsOf.encode.map((f) => `encode ${f.name}`) : []),
    ...(results['true colour']
      ? inputsOf['true colour'].map((t) => `truecolour ${t.name} ${t.width} ${t.height}`) : []),
  ].join('\n') + '\n');
  // The true-colour inputs go to the native side as raw RGBA files beside the list.
  for (const t of inputsOf['true colour']) writeFileSync(`${list}.${t.name}.rgba`, t.data);
  native = [];
  for (let pass = 0; pass < passes; pass++) {
    native.push(JSON.parse(execFileSync(args.native, [args.corpus, list], { encoding: 'utf8' })));
  }
}

// ---- Tables -----------------------------------------------------------------------------
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const categoriesOf = (inputs) => ['all', ...new Set(inputs.map((i) => i.category))];
const out = [];
const mpix = (inputs, c) => inputs.filter((i) => c === 'all' || i.category === c)
  .reduce((s, i) => s + (i.width ?? i.indexed.width) * (i.height ?? i.indexed.height), 0) / 1e6;
for (const [job, perPass] of Object.entries(results)) {
  const inputs = inputsOf[job];
  const cats = categoriesOf(inputs);
  const libs = Object.keys(perPass[0]);
  const libraries = job === 'decode' ? decoders : job === 'encode' ? encoders : reducers;
  out.push(`### ${job} (${inputs.length} files; MPix/s, and the time of the fastest pure-JavaScript peer / dorvex's)`, '');
  out.push(`| library | ${cats.join(' | ')} |`, `|---|${cats.map(() => '---:').join('|')}|`);
  const rate = (lib, c) => mpix(inputs, c) / median(perPass.map((p) => p[lib]?.[c] ?? NaN));
  for (const lib of libs) {
    const label = lib.startsWith('dorvex') ? `${lib} (wasm)` : libraries[lib].pure ? lib : `${lib} (native)`;
    out.push(`| ${label} | ${cats.map((c) => rate(lib, c).toFixed(1)).join(' | ')} |`);
  }
  if (native) {
    const key = job === 'true colour' ? 'truecolour' : job;
    const nat = (c) => mpix(inputs, c) / median(native.map((p) => inputs
      .filter((i) => c === 'all' || i.category === c).reduce((s, i) => s + p[key][i.name], 0)));
    out.push(`| dorvex (C library, same glue) | ${cats.map((c) => nat(c).toFixed(1)).join(' | ')} |`);
    out.push(`| **wasm / C time** | ${cats.map((c) => (nat(c) / rate('dorvex', c)).toFixed(2) + 'x').join(' | ')} |`);
  }
  const pure = libs.filter((l) => libraries[l].pure);
  out.push(`| **fastest pure JS / dorvex time** | ${cats.map((c) => {
    const best = Math.max(...pure.map((l) => rate(l, c)));
    return `${(rate('dorvex', c) / best).toFixed(2)}x`;
  }).join(' | ')} |`, '');
}
out.push('### true colour: bytes and error (all files)', '', '| library | bytes | PSNR (dB) |', '|---|---:|---:|');
for (const [lib, [se, n, bytes]] of quality) {
  out.push(`| ${lib} | ${bytes.toLocaleString('en')} | ${(10 * Math.log10(255 ** 2 / (se / n))).toFixed(2)} |`);
}
if (excluded.length) out.push('', 'Not timed (the check failed):', '', ...excluded.map((e) => `- ${e}`));
console.log = quiet;
const text = out.join('\n') + '\n';
process.stdout.write(text);
if (args.out) writeFileSync(args.out, text);
