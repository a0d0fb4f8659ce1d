#!/usr/bin/env python3
# The project's quality metric, kept as it is: its maths decide the targets.
"""Quality of a GIF against its true-colour source, as the project's targets judge it.

    python3 metrics.py SOURCE GIF

SOURCE is one PNG (a photo) or a folder of frames f*.png (a sequence, 25 fps, in
name order). The GIF is decoded with Pillow (frames composited, convert("RGB")); a
GIF that merged identical frames is expanded by its delays back to 25 fps. Prints:
  ssim     mean over frames of skimage structural_similarity(RGB, channel_axis=-1,
           data_range=255)
  psnr     from the mean squared error pooled over all frames and channels
  psnr_b   the same after a Gaussian blur (sigma 1 pixel) of both images: colour
           fidelity at viewing distance, where dithering counts as the average it
           makes and banding still counts
  flicker  sequences only: mean |out[t] - out[t-1]| (levels 0-255, mean over
           channels) over the pixels whose source changed by less than 2 levels in
           every channel between t-1 and t
  bytes    the GIF's size
Needs Debian's python3-pil, python3-numpy, python3-scipy and python3-skimage.
"""
import glob
import os
import sys

import numpy as np
from PIL import Image
from scipy.ndimage import gaussian_filter
from skimage.metrics import structural_similarity

FRAME_MS = 40


def load_source(path):
    if os.path.isdir(path):
        return [np.asarray(Image.open(p).convert("RGB")) for p in sorted(glob.glob(os.path.join(path, "f*.png")))]
    return [np.asarray(Image.open(path).convert("RGB"))]


def decode_gif(path, n):
    im = Image.open(path)
    frames, durs = [], []
    for i in range(im.n_frames):
        im.seek(i)
        frames.append(np.asarray(im.convert("RGB")))
        durs.append(im.info.get("duration", FRAME_MS) or FRAME_MS)
    if len(frames) == n:
        return frames
    out, t = [], 0
    for f, d in zip(frames, durs):
        t += d
        while len(out) < round(t / FRAME_MS) and len(out) < n:
            out.append(f)
    while len(out) < n:
        out.append(frames[-1])
    return out


def measure(src, out):
    ssim = np.mean([structural_similarity(a, b, channel_axis=-1, data_range=255) for a, b in zip(src, out)])
    mse = np.mean([np.mean((a.astype(np.float64) - b) ** 2) for a, b in zip(src, out)])
    psnr = 10 * np.log10(255.0 ** 2 / mse) if mse > 0 else 99.0
    blur = lambda x: gaussian_filter(x.astype(np.float64), sigma=(1, 1, 0))
    mse_b = np.mean([np.mean((blur(a) - blur(b)) ** 2) for a, b in zip(src, out)])
    psnr_b = 10 * np.log10(255.0 ** 2 / mse_b) if mse_b > 0 else 99.0
    flicker = None
    if len(src) > 1:
        tot, cnt = 0.0, 0
        for t in range(1, len(src)):
            still = np.max(np.abs(src[t].astype(np.int16) - src[t - 1]), axis=2) < 2
            k = int(still.sum())
            if k:
                tot += np.abs(out[t].astype(np.int16) - out[t - 1])[still].mean() * k
                cnt += k
        flicker = tot / cnt if cnt else None
    return ssim, psnr, psnr_b, flicker


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src = load_source(sys.argv[1])
    out = decode_gif(sys.argv[2], len(src))
    if out[0].shape != src[0].shape:
        sys.exit("the GIF is %s, the source %s" % (out[0].shape, src[0].shape))
    ssim, psnr, psnr_b, flicker = measure(src, out)
    print("ssim %.4f  psnr %.2f  psnr_b %.2f  flicker %s  bytes %d" % (
        ssim, psnr, psnr_b, "-" if flicker is None else "%.3f" % flicker, os.path.getsize(sys.argv[2])))


if __name__ == "__main__":
    main()
