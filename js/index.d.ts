// SPDX-License-Identifier: MIT
// Types of the dorvex package (dorvex.mjs for browsers and bundlers, dorvex.node.mjs
// for Node: the same functions).

/** The bytes of a GIF or of pixels: any typed array or buffer. */
export type Bytes = ArrayBufferView | ArrayBuffer;

/** Status codes of the library; negative ones are failures. */
export declare const status: Readonly<{
  OK: 0;
  DAMAGED: 1;
  END: 2;
  ERR_ARGUMENT: -1;
  ERR_OPEN: -2;
  ERR_READ: -3;
  ERR_WRITE: -4;
  ERR_NOT_GIF: -5;
  ERR_TRUNCATED: -6;
  ERR_NO_IMAGE: -7;
  ERR_TOO_LARGE: -8;
  ERR_NO_MEMORY: -9;
  ERR_BUDGET: -10;
  ERR_STATE: -11;
}>;

/** A failure of the library: `status` is its code, `message` the library's text. */
export declare class DorvexError extends Error {
  readonly status: number;
  /** With status DAMAGED from decode/decodeIndexed: what was decoded (the lines
   * after the damage zero). */
  readonly image?: RgbaImage | IndexedImage;
  /** With status DAMAGED from a frame walk: the damaged frame, given last. */
  readonly frame?: Frame;
}

export interface DecodeOptions {
  /** The most pixels an image (and a walk's canvas) may have: larger ones throw
   * ERR_TOO_LARGE before anything is allocated. Default 2^28; 0 or Infinity: no limit. */
  maxPixels?: number;
}

/** ImageData-compatible: `new ImageData(image.data, image.width, image.height)`. */
export interface RgbaImage {
  width: number;
  height: number;
  /** RGBA, 4 bytes a pixel, top line first. */
  data: Uint8ClampedArray;
}

export interface IndexedImage {
  width: number;
  height: number;
  /** One byte a pixel, top line first. */
  indices: Uint8Array;
  /** The colour table as RGB triples (3 bytes an entry). */
  palette: Uint8Array;
  /** The transparent index, -1 for none. */
  transparent: number;
}

/** The GIF's first image as RGBA: its colours, alpha 0 at its transparent index. */
export declare function decode(gif: Bytes, options?: DecodeOptions): RgbaImage;
/** The GIF's first image as indices and colour table. */
export declare function decodeIndexed(gif: Bytes, options?: DecodeOptions): IndexedImage;

/** One frame of an animation as a browser shows it: the whole canvas. */
export interface Frame extends RgbaImage {
  /** 0 for the first frame. */
  index: number;
  /** Hundredths of a second. */
  delay: number;
  /** 0..7 as stored: 2 clears the rectangle after it is shown, 3 restores. */
  disposal: number;
  /** The frame's transparent index, -1 for none. */
  transparent: number;
  /** The frame's own rectangle on the canvas. */
  rect: { left: number; top: number; width: number; height: number };
  /** True for a damaged frame: it is the last, and the next step throws DAMAGED. */
  damaged: boolean;
}

/** The frames of an animation, composited; a for...of that breaks frees it. */
export declare class FrameWalk implements IterableIterator<Frame> {
  /** The canvas's size (every frame's width and height). */
  readonly width: number;
  readonly height: number;
  /** 0: loop for ever, N: N loops, -1: no loop extension. Final once done. */
  readonly loopCount: number;
  /** Frames reached so far; final once done. */
  readonly frameCount: number;
  /** Whether the walk ended at the trailer. */
  readonly trailer: boolean;
  constructor(gif: Bytes, options?: DecodeOptions);
  next(): IteratorResult<Frame, undefined>;
  return(): IteratorResult<Frame, undefined>;
  [Symbol.iterator](): FrameWalk;
  /** Ends the walk and frees its memory. */
  close(): void;
}
export declare function frames(gif: Bytes, options?: DecodeOptions): FrameWalk;

export type Dither = 'default' | 'none' | 'floyd-steinberg' | 'sierra' | 'ordered' | boolean;

export interface ColourOptions {
  /** The most colours, 2..256 (a transparent entry counts as one). Default 256. */
  colours?: number;
  /** How missing colours are made; true: the default (error diffusion), false: none. */
  dither?: Dither;
  /** 1..100 percent; 0 or absent: the default. */
  ditherStrength?: number;
  /** 1..100, higher is closer to the source, larger and slower; 0: the default. */
  quality?: number;
}

export interface IndexedPicture {
  width: number;
  height: number;
  /** Every index below the palette's entries. */
  indices: Bytes;
  /** 1..256 RGB triples. */
  palette: Bytes;
}
export interface RgbaPicture {
  width: number;
  height: number;
  /** RGBA, 4 bytes a pixel (an ImageData's data); alpha below 128 is transparent. */
  data: Bytes;
}

/** A GIF of one picture: indices written as they are, RGBA reduced to a palette. */
export declare function encode(picture: IndexedPicture | RgbaPicture,
                               options?: ColourOptions): Uint8Array;

export interface AnimationOptions extends ColourOptions {
  width: number;
  height: number;
  /** 0 (the default): loop for ever; N: N loops; null: no loop extension. */
  loop?: number | null;
  /** The tables of true-colour frames: the smaller file (auto), one global, one a frame. */
  palette?: 'auto' | 'global' | 'per-frame';
  /** Called during finish() as frames are written. */
  onProgress?: (done: number, total: number) => void;
}

export interface FrameOptions {
  /** Hundredths of a second, 0..65535; default 10. */
  delay?: number;
  /** Indexed frames only: their place, disposal (0..3) and transparent index. */
  left?: number;
  top?: number;
  disposal?: number;
  transparent?: number;
}

/** An animation built frame by frame; finish() gives the file, close() drops it. */
export declare class AnimationWriter {
  readonly width: number;
  readonly height: number;
  constructor(options: AnimationOptions);
  /** A true-colour frame of the screen's size, or an indexed frame. */
  addFrame(frame: Bytes | { data: Bytes } | IndexedPicture, options?: FrameOptions): this;
  finish(): Uint8Array;
  close(): void;
}

/** The library's version: 10100 for 1.1.0. */
export declare function version(): number;
/** Bytes of the module's heap in use and the size of its memory. */
export declare function memoryUse(): { heap: number; memory: number };
