// SPDX-License-Identifier: MIT
// dorvex for Node: dorvex.wasm is read from beside this file.
import { readFile } from 'node:fs/promises';

import { load } from './core.mjs';

await load(readFile(new URL('./dorvex.wasm', import.meta.url)));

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
