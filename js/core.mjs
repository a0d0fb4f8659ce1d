// SPDX-License-Identifier: MIT
// The package's functions over the WebAssembly module. dorvex.mjs (browsers and
// bundlers) and dorvex.node.mjs (Node) load the module and hand it to load().
//
// Every call copies its input into the module's memory, makes one call across the
// boundary, copies the result out into memory of its own and frees what it
// allocated there, on every path (try/finally). A frame walk and an animation
// writer hold module memory between calls, until they end or close() is called.

/** Status codes of the library (negative: failures). */
export const status = Object.freeze({
  OK: 0,
  DAMAGED: 1,
  END: 2,
  ERR_ARGUMENT: -1,
  ERR_OPEN: -2,
  ERR_READ: -3,
  ERR_WRITE: -4,
  ERR_NOT_GIF: -5,
  ERR_TRUNCATED: -6,
  ERR_NO_IMAGE: -7,
  ERR_TOO_LARGE: -8,
  ERR_NO_MEMORY: -9,
  ERR_BUDGET: -10,
  ERR_STATE: -11,
});

const DITHER = Object.freeze({
  default: 0,
  none: 1,
  'floyd-steinberg': 2,
  sierra: 3,
  ordered: 4,
});
const PALETTE = Object.freeze({ auto: 0, global: 1, 'per-frame': 2 });

let w = null; // the module's exports
let out = 0; // 16 words the calls fill
let word = 0; // one more, for a status
const progressOf = new Map(); // writer address -> its progress callback

/** A failure of the library: `.status` is its status code, the message its text. */
export class DorvexError extends Error {
  constructor(code, extra) {
    super(statusText(code));
    this.name = 'DorvexError';
    this.status = code;
    if (extra) Object.assign(this, extra);
  }
}

const ERRNO_NOSYS = 52;
// The system calls that the library's file, clock and random-name code reaches
// (env.__syscall_*, wasi_snapshot_preview1.*). This package hands the library
// memory only, so none of them runs on its paths; each says "not supported", and
// proc_exit stops the call.
const unsupported = (negative) => ({
  get: (target, name) => target[name] ?? (() => (negative ? -ERRNO_NOSYS : ERRNO_NOSYS)),
});
const imports = {
  env: new Proxy(
    {
      emscripten_notify_memory_growth() {},
      dvxjs_progress(writer, done, total) {
        const f = progressOf.get(writer);
        if (f) f(done, total);
      },
    },
    unsupported(true),
  ),
  wasi_snapshot_preview1: new Proxy(
    {
      proc_exit(code) {
        throw new Error(`dorvex: the module exited (${code})`);
      },
    },
    unsupported(false),
  ),
};

/** Instantiates the module from its bytes, a Response, or a promise of either. */
export async function load(source) {
  const given = await source;
  let instance;
  if (typeof Response !== 'undefined' && given instanceof Response) {
    if (!given.ok) throw new Error(`dorvex: dorvex.wasm: HTTP ${given.status}`);
    if (WebAssembly.instantiateStreaming &&
        given.headers.get('Content-Type') === 'application/wasm') {
      ({ instance } = await WebAssembly.instantiateStreaming(given, imports));
    } else {
      ({ instance } = await WebAssembly.instantiate(await given.arrayBuffer(), imports));
    }
  } else {
    ({ instance } = await WebAssembly.instantiate(given, imports));
  }
  w = instance.exports;
  w._initialize();
  out = w.dvxjs_malloc(17 * 4);
  word = out + 16 * 4;
}

// Views of the module's memory, made again when it has grown (which replaces its
// buffer).
let heapView = new Uint8Array(0);
let wordView = new Uint32Array(0);
function heap() {
  if (heapView.buffer !== w.memory.buffer) {
    heapView = new Uint8Array(w.memory.buffer);
    wordView = new Uint32Array(w.memory.buffer, out, 16);
  }
  return heapView;
}
function words() {
  heap();
  return wordView;
}
const int32 = (v) => v | 0;

function statusText(code) {
  if (!w) return `status ${code}`;
  const p = w.dvxjs_status_text(code);
  const h = heap();
  let end = p;
  while (h[end]) end++;
  return new TextDecoder().decode(h.subarray(p, end));
}

// A copy of `bytes` bytes of module memory at `p`, as a Uint8ClampedArray (slice
// copies without first zeroing a new array, which `new` and set() would).
function clampedCopy(h, p, bytes) {
  return new Uint8ClampedArray(h.slice(p, p + bytes).buffer);
}

function fail(code, extra) {
  return new DorvexError(code, extra);
}

// The bytes of a Uint8Array, an ArrayBuffer or any other view.
function bytesOf(data, what) {
  if (data instanceof Uint8Array || data instanceof Uint8ClampedArray) return data;
  if (data instanceof ArrayBuffer ||
      (typeof SharedArrayBuffer !== 'undefined' && data instanceof SharedArrayBuffer)) {
    return new Uint8Array(data);
  }
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError(`${what} must be a Uint8Array, an ArrayBuffer or a typed array`);
}

// A copy of `bytes` in module memory (free it with w.dvxjs_free).
function copyIn(bytes) {
  const p = w.dvxjs_malloc(bytes.length);
  if (!p) throw fail(status.ERR_NO_MEMORY);
  heap().set(bytes, p);
  return p;
}

function maxPixelsOf(options) {
  const m = options?.maxPixels;
  if (m === undefined) return -1;
  if (typeof m !== 'number' || !(m >= 0)) {
    throw new TypeError('maxPixels must be a number >= 0 (0: no limit)');
  }
  return m === Infinity ? 0 : Math.floor(m);
}

function checkSize(width, height) {
  for (const [name, v] of [['width', width], ['height', height]]) {
    if (!Number.isInteger(v) || v < 1 || v > 32767) {
      throw new RangeError(`${name} must be an integer from 1 to 32767`);
    }
  }
}

function decodeFirst(data, options, rgba) {
  const bytes = bytesOf(data, 'the GIF');
  const input = copyIn(bytes);
  try {
    const code = w.dvxjs_decode(input, bytes.length, maxPixelsOf(options), rgba ? 1 : 0, out);
    if (code < 0) throw fail(code);
    const [width, height, pixels, colours, palette, transparent] = words();
    const count = width * height;
    let result;
    try {
      const h = heap();
      if (rgba) {
        result = { width, height, data: clampedCopy(h, pixels, count * 4) };
      } else {
        const n = Math.min(colours, 256);
        result = {
          width,
          height,
          indices: h.slice(pixels, pixels + count),
          palette: h.slice(palette, palette + 3 * n),
          transparent: int32(transparent),
        };
      }
    } finally {
      w.dvxjs_free(pixels);
      w.dvxjs_free(palette);
    }
    if (code === status.DAMAGED) throw fail(code, { image: result });
    return result;
  } finally {
    w.dvxjs_free(input);
  }
}

/**
 * The GIF's first image as RGBA (an ImageData-compatible {width, height, data}),
 * alpha 0 at its transparent index. Damaged data throws a DorvexError of status
 * DAMAGED whose `.image` is what was decoded (the lines after the damage zero).
 */
export function decode(data, options = {}) {
  return decodeFirst(data, options, true);
}

/** The first image's indices (width bytes a line), its table (RGB triples) and
 * its transparent index (-1 for none). */
export function decodeIndexed(data, options = {}) {
  return decodeFirst(data, options, false);
}

/**
 * The frames of an animation as a browser shows them, one canvas at a time. The
 * walk holds module memory until it ends; break out of a for...of, or call
 * close(), to end it early.
 */
export class FrameWalk {
  #decoder = 0;
  #input = 0;
  #canvas = 0;
  #bytes = 0;
  #damaged = null;

  constructor(data, options = {}) {
    const bytes = bytesOf(data, 'the GIF');
    const max = maxPixelsOf(options);
    this.#input = copyIn(bytes);
    try {
      this.#decoder = w.dvxjs_walk_begin(this.#input, bytes.length, max, out, word);
      if (!this.#decoder) throw fail(new Int32Array(w.memory.buffer, word, 1)[0]);
      const [width, height] = words();
      /** The canvas's size: every frame's `width` and `height`. */
      this.width = width;
      this.height = height;
      this.#read(words());
      this.#bytes = width * height * 4;
      this.#canvas = w.dvxjs_malloc(this.#bytes);
      if (!this.#canvas) throw fail(status.ERR_NO_MEMORY);
    } catch (e) {
      this.close();
      throw e;
    }
  }

  #read(o) {
    /** The loop count as read so far (0: for ever, -1: none); final once done. */
    this.loopCount = int32(o[2]);
    /** Frames reached so far; final once done. */
    this.frameCount = o[11];
    /** Whether the walk ended at the GIF's trailer. */
    this.trailer = o[12] === 1;
  }

  next() {
    if (this.#damaged) {
      const frame = this.#damaged;
      this.#damaged = null;
      this.close();
      throw fail(status.DAMAGED, { frame });
    }
    if (!this.#decoder) return { done: true, value: undefined };
    let code;
    let o;
    let data;
    try {
      code = w.dvxjs_walk_next(this.#decoder, this.#canvas, this.#bytes, out);
      o = words();
      this.#read(o);
      if (code === status.END) {
        this.close();
        return { done: true, value: undefined };
      }
      if (code < 0) throw fail(code);
      data = clampedCopy(heap(), this.#canvas, this.#bytes);
    } catch (e) {
      this.close();
      throw e;
    }
    const frame = {
      index: o[3],
      width: this.width,
      height: this.height,
      data,
      delay: o[8],
      disposal: o[9],
      transparent: int32(o[10]),
      rect: { left: o[4], top: o[5], width: o[6], height: o[7] },
      damaged: code === status.DAMAGED,
    };
    if (frame.damaged) {
      // The damaged frame is given; the next step throws, and the walk is over.
      this.#damaged = frame;
      w.dvxjs_walk_end(this.#decoder);
      this.#decoder = 0;
    }
    return { done: false, value: frame };
  }

  return() {
    this.close();
    return { done: true, value: undefined };
  }

  [Symbol.iterator]() {
    return this;
  }

  /** Ends the walk and frees its memory (again: nothing). */
  close() {
    if (this.#decoder) w.dvxjs_walk_end(this.#decoder);
    if (this.#canvas) w.dvxjs_free(this.#canvas);
    if (this.#input) w.dvxjs_free(this.#input);
    this.#decoder = this.#canvas = this.#input = 0;
  }
}
if (typeof Symbol.dispose === 'symbol') {
  FrameWalk.prototype[Symbol.dispose] = FrameWalk.prototype.close;
}

/** The frames of an animation, composited: see FrameWalk. */
export function frames(data, options = {}) {
  return new FrameWalk(data, options);
}

function paletteOf(palette) {
  const rgb = bytesOf(palette, 'palette');
  if (rgb.length < 3 || rgb.length > 768 || rgb.length % 3 !== 0) {
    throw new RangeError('palette must hold 1 to 256 RGB triples');
  }
  return rgb;
}

function colourOptions(options) {
  const colours = options.colours ?? 256;
  if (!Number.isInteger(colours) || colours < 2 || colours > 256) {
    throw new RangeError('colours must be an integer from 2 to 256');
  }
  const dither = options.dither ?? 'default';
  let d;
  if (typeof dither === 'boolean') d = dither ? DITHER.default : DITHER.none;
  else if (typeof dither === 'string' && Object.hasOwn(DITHER, dither)) d = DITHER[dither];
  else throw new RangeError(`dither must be one of ${Object.keys(DITHER).join(', ')} or a boolean`);
  const percent = (name) => {
    const v = options[name] ?? 0;
    if (!Number.isInteger(v) || v < 0 || v > 100) {
      throw new RangeError(`${name} must be an integer from 1 to 100 (0: the default)`);
    }
    return v;
  };
  return [colours, d, percent('ditherStrength'), percent('quality')];
}

function takeGif(code) {
  const [gif, size] = words();
  try {
    if (code !== status.OK) throw fail(code);
    return heap().slice(gif, gif + size);
  } finally {
    w.dvxjs_release(gif);
  }
}

/**
 * A GIF of one picture: {width, height, indices, palette} (indices below the
 * palette's entries; the table is the narrowest power of two that holds them), or
 * {width, height, data} RGBA, reduced to at most `colours` colours (alpha below 128
 * transparent). Returns the file's bytes.
 */
export function encode(picture, options = {}) {
  const { width, height } = picture;
  checkSize(width, height);
  const count = width * height;
  if (picture.indices !== undefined) {
    const indices = bytesOf(picture.indices, 'indices');
    const rgb = paletteOf(picture.palette);
    if (indices.length !== count) throw new RangeError('indices must hold width * height bytes');
    const pi = copyIn(indices);
    try {
      const pp = copyIn(rgb);
      try {
        return takeGif(w.dvxjs_encode_indexed(width, height, pi, pp, rgb.length / 3, out));
      } finally {
        w.dvxjs_free(pp);
      }
    } finally {
      w.dvxjs_free(pi);
    }
  }
  if (!w.dvxjs_encode_rgba) throw new Error('dorvex: this build has no colour reduction');
  const data = bytesOf(picture.data, 'data');
  if (data.length !== count * 4) throw new RangeError('data must hold width * height * 4 bytes');
  const settings = colourOptions(options);
  const p = copyIn(data);
  try {
    return takeGif(w.dvxjs_encode_rgba(width, height, p, ...settings, out));
  } finally {
    w.dvxjs_free(p);
  }
}

/**
 * An animation built frame by frame, in module memory until finish() hands out the
 * file or close() drops it. True-colour frames (RGBA, the screen's size) are kept
 * and reduced at finish() with {colours, dither, ditherStrength, quality, palette};
 * indexed frames ({width, height, indices, palette}) are written as they come.
 */
export class AnimationWriter {
  #writer = 0;
  #progress = null;

  constructor({ width, height, loop = 0, palette = 'auto', onProgress, ...options } = {}) {
    checkSize(width, height);
    if (loop !== null && (!Number.isInteger(loop) || loop < 0 || loop > 65535)) {
      throw new RangeError('loop must be 0 (for ever), 1 to 65535, or null (no loop extension)');
    }
    if (!Object.hasOwn(PALETTE, palette)) {
      throw new RangeError(`palette must be one of ${Object.keys(PALETTE).join(', ')}`);
    }
    if (onProgress !== undefined && typeof onProgress !== 'function') {
      throw new TypeError('onProgress must be a function');
    }
    const settings = colourOptions(options);
    this.width = width;
    this.height = height;
    this.#writer = w.dvxjs_anim_begin(width, height, loop ?? -1, ...settings, PALETTE[palette],
                                      word);
    if (!this.#writer) throw fail(new Int32Array(w.memory.buffer, word, 1)[0]);
    this.#progress = onProgress ?? null;
  }

  #live() {
    if (!this.#writer) throw fail(status.ERR_STATE);
  }

  /**
   * Adds a frame shown for `delay` hundredths of a second: RGBA bytes (or an
   * ImageData) of the screen's size, or {width, height, indices, palette} placed
   * at {left, top} with {disposal, transparent}.
   */
  addFrame(frame, { delay = 10, left = 0, top = 0, disposal = 0, transparent = -1 } = {}) {
    this.#live();
    if (!Number.isInteger(delay) || delay < 0 || delay > 65535) {
      throw new RangeError('delay must be an integer from 0 to 65535 (hundredths of a second)');
    }
    let code;
    if (frame && frame.indices !== undefined) {
      checkSize(frame.width, frame.height);
      const indices = bytesOf(frame.indices, 'indices');
      const rgb = paletteOf(frame.palette);
      if (indices.length !== frame.width * frame.height) {
        throw new RangeError('indices must hold width * height bytes');
      }
      const pi = copyIn(indices);
      try {
        const pp = copyIn(rgb);
        try {
          code = w.dvxjs_anim_add_indexed(this.#writer, frame.width, frame.height, pi, pp,
                                          rgb.length / 3, delay, left, top, disposal,
                                          transparent);
        } finally {
          w.dvxjs_free(pp);
        }
      } finally {
        w.dvxjs_free(pi);
      }
    } else {
      const data = bytesOf(frame?.data ?? frame, 'frame');
      if (data.length !== this.width * this.height * 4) {
        throw new RangeError('an RGBA frame must hold width * height * 4 bytes');
      }
      if (!w.dvxjs_anim_add_rgba) {
        throw new Error('dorvex: this build takes indexed animation frames only');
      }
      const p = copyIn(data);
      try {
        code = w.dvxjs_anim_add_rgba(this.#writer, p, delay);
      } finally {
        w.dvxjs_free(p);
      }
    }
    if (code !== status.OK) throw fail(code);
    return this;
  }

  /** Writes the animation and returns its bytes; the writer is then closed. */
  finish() {
    this.#live();
    if (this.#progress) progressOf.set(this.#writer, this.#progress);
    try {
      return takeGif(w.dvxjs_anim_finish(this.#writer, out));
    } finally {
      this.close();
    }
  }

  /** Drops the animation and frees its memory (again: nothing). */
  close() {
    if (!this.#writer) return;
    progressOf.delete(this.#writer);
    w.dvxjs_anim_free(this.#writer);
    this.#writer = 0;
  }
}
if (typeof Symbol.dispose === 'symbol') {
  AnimationWriter.prototype[Symbol.dispose] = AnimationWriter.prototype.close;
}

/** The library's version, e.g. 10100 for 1.1.0. */
export function version() {
  return w.dvxjs_version();
}

/** Bytes of the module's heap in use, and its memory's size (for leak checks). */
export function memoryUse() {
  return { heap: w.dvxjs_heap_in_use(), memory: w.memory.buffer.byteLength };
}
