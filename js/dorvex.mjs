// SPDX-License-Identifier: MIT
// dorvex for browsers, workers and bundlers: dorvex.wasm is fetched from beside
// this file (bundlers see the new URL(..., import.meta.url) and ship it).
import { load } from './core.mjs';

await load(fetch(new URL('./dorvex.wasm', import.meta.url)));

export {
  AnimationWriter,
  DorvexError,
  FrameWalk,
  decode,
  decodeIndexed,
  encode,
  frames,
  memoryUse,
  status,
  version,
} from './core.mjs';
