// SPDX-License-Identifier: MIT
// Makes the GIF off the page's thread: the frames come in as RGBA buffers, the
// file goes back with progress on the way (adding the frames is the first half,
// the writer's reduction and compression the second).
import { AnimationWriter, encode } from './dorvex/dorvex.mjs';

self.onmessage = ({ data: job }) => {
  const { width, height, frames, colours, dither, delay, loop } = job;
  try {
    let gif;
    if (frames.length === 1) {
      gif = encode({ width, height, data: new Uint8Array(frames[0]) }, { colours, dither });
    } else {
      const total = frames.length;
      const writer = new AnimationWriter({
        width, height, loop, colours, dither,
        onProgress: (done) => self.postMessage({ progress: 0.5 + 0.5 * done / total }),
      });
      try {
        frames.forEach((f, i) => {
          writer.addFrame(new Uint8Array(f), { delay });
          self.postMessage({ progress: 0.5 * (i + 1) / total });
        });
        gif = writer.finish();
      } finally {
        writer.close();
      }
    }
    self.postMessage({ progress: 1, gif }, [gif.buffer]);
  } catch (e) {
    self.postMessage({ error: e.message, status: e.status });
  }
};
