// SPDX-License-Identifier: MIT
// The page: pictures or a video become RGBA frames (through a canvas), a worker
// makes the GIF of them; a GIF dropped here shows its frames as a browser plays
// them, with their timing. Nothing leaves the page.
import { frames as walkFrames } from './dorvex/dorvex.mjs';

const $ = (id) => document.getElementById(id);
const state = {
  width: 0,
  height: 0,
  frames: [], // RGBA ArrayBuffers of width x height
  gif: null, // the last GIF made, as bytes
};
// The page's state, for scripts that drive it (the tests do).
window.dorvexPage = state;

function setStatus(text, error = false) {
  $('status').textContent = text;
  $('status').classList.toggle('error', error);
}

function show(rgba, width, height, caption) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  canvas.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(rgba), width, height), 0, 0);
  const figure = document.createElement('figure');
  const text = document.createElement('figcaption');
  text.textContent = caption;
  figure.append(canvas, text);
  $('frames').append(figure);
}

// The size frames are drawn at: the first picture's, scaled down to the width limit.
function frameSize(w, h) {
  const limit = Math.max(1, Number($('width').value) || w);
  const scale = Math.min(1, limit / w);
  return [Math.max(1, Math.round(w * scale)), Math.max(1, Math.round(h * scale))];
}

function grab(source, width, height) {
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(source, 0, 0, width, height);
  return context.getImageData(0, 0, width, height).data.buffer;
}

async function addPictures(files) {
  for (const file of files) {
    const bitmap = await createImageBitmap(file);
    if (!state.frames.length) [state.width, state.height] = frameSize(bitmap.width, bitmap.height);
    state.frames.push(grab(bitmap, state.width, state.height));
    bitmap.close();
  }
}

// Frames of a video at the chosen rate, seeking the element from one to the next.
async function addVideo(file) {
  const video = document.createElement('video');
  video.muted = true;
  video.src = URL.createObjectURL(file);
  try {
    await new Promise((ok, fail) => {
      video.onloadeddata = ok;
      video.onerror = () => fail(new Error(`${file.name}: this browser cannot play it`));
    });
    if (!state.frames.length) [state.width, state.height] = frameSize(video.videoWidth, video.videoHeight);
    const fps = Math.max(1, Number($('fps').value) || 10);
    const end = Math.min(video.duration, Number($('seconds').value) || 5);
    $('delay').value = Math.round(100 / fps);
    // Frame i at i / fps seconds (counted, not summed: a sum of tenths falls short).
    const count = Math.max(1, Math.floor(end * fps + 1e-6));
    for (let i = 0; i < count; i++) {
      video.currentTime = i / fps;
      await new Promise((ok) => { video.onseeked = ok; });
      state.frames.push(grab(video, state.width, state.height));
      setStatus(`Reading ${file.name}: ${state.frames.length} frames`);
    }
  } finally {
    URL.revokeObjectURL(video.src);
  }
}

// A GIF's frames, composited, with their delays.
function showGif(bytes, name) {
  const walk = walkFrames(bytes);
  state.frames = [];
  let total = 0;
  for (const f of walk) {
    show(f.data.buffer, f.width, f.height, `${f.index}: ${f.delay / 100} s`);
    state.frames.push(f.data.buffer);
    total += f.delay;
  }
  [state.width, state.height] = [walk.width, walk.height];
  const loop = walk.loopCount === 0 ? 'loops for ever' : walk.loopCount < 0 ? 'plays once'
    : `loops ${walk.loopCount} times`;
  $('timing').textContent = `${name}: ${walk.width} x ${walk.height}, ${walk.frameCount} frames, ` +
    `${(total / 100).toFixed(2)} s, ${loop}`;
}

async function take(files) {
  files = [...files];
  if (!files.length) return;
  document.body.dataset.state = 'reading';
  $('frames').replaceChildren();
  $('timing').textContent = '';
  state.frames = [];
  try {
    const gif = files.length === 1 && (files[0].type === 'image/gif' || /\.gif$/i.test(files[0].name));
    if (gif) {
      showGif(new Uint8Array(await files[0].arrayBuffer()), files[0].name);
    } else {
      for (const file of files) {
        if (file.type.startsWith('video/')) await addVideo(file);
        else await addPictures([file]);
      }
      state.frames.forEach((f, i) => show(f, state.width, state.height, `${i}`));
      $('timing').textContent = `${state.frames.length} frames of ${state.width} x ${state.height}`;
    }
    setStatus(`${state.frames.length} frames: choose the settings and make the GIF.`);
  } catch (e) {
    setStatus(e.message, true);
  }
  $('make').disabled = !state.frames.length;
  document.body.dataset.state = 'ready';
}

const worker = new Worker(new URL('./worker.mjs', import.meta.url), { type: 'module' });
worker.onerror = (e) => setStatus(`The worker failed: ${e.message}`, true);

function make() {
  const loop = $('loop').value === 'none' ? null : Number($('loop').value);
  const job = {
    width: state.width,
    height: state.height,
    frames: state.frames.map((f) => f.slice(0)), // copies: the page keeps its own
    colours: Math.min(256, Math.max(2, Number($('colours').value) || 256)),
    dither: $('dither').value,
    delay: Math.min(65535, Math.max(0, Number($('delay').value) || 0)),
    loop,
  };
  $('make').disabled = true;
  $('progress').value = 0;
  document.body.dataset.state = 'making';
  setStatus('Making the GIF…');
  const started = performance.now();
  worker.onmessage = ({ data }) => {
    if (data.progress !== undefined) $('progress').value = data.progress;
    if (data.error) {
      setStatus(`${data.error}`, true);
    } else if (data.gif) {
      state.gif = data.gif;
      const url = URL.createObjectURL(new Blob([data.gif], { type: 'image/gif' }));
      if ($('made').src) URL.revokeObjectURL($('made').src);
      $('made').src = url;
      $('download').href = url;
      $('size').textContent = `${data.gif.length.toLocaleString('en')} bytes, made in ` +
        `${Math.round(performance.now() - started)} ms.`;
      $('result').hidden = false;
      setStatus('Done.');
    } else {
      return;
    }
    $('make').disabled = false;
    document.body.dataset.state = data.error ? 'failed' : 'made';
  };
  worker.postMessage(job, job.frames);
}

$('files').addEventListener('change', (e) => take(e.target.files));
$('make').addEventListener('click', make);
const drop = $('drop');
drop.addEventListener('dragover', (e) => {
  e.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  take(e.dataTransfer.files);
});
setStatus('Ready: drop files or pick them.');
document.body.dataset.state = 'ready';
