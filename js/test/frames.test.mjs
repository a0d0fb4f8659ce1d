// SPDX-License-Identifier: MIT
// The frame walk against the tool: every frame's canvas equal to what `dorvex
// decode --frames` writes, and the timing, rectangles and loop count `dorvex info`
// gives, on the corpus's animations and damaged files.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { corpus, difference, dorvex, manifest, tool, toolFrames } from './support.mjs';

const { frames, status } = dorvex;

// What `dorvex info` says of the walk: frames, loop count and each frame's facts.
function info(path) {
  let text;
  try {
    text = execFileSync(tool, ['info', path], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch (e) {
    text = e.stdout;
  }
  const loop = /^ {2}loop count: +(\S+)/m.exec(text);
  const list = [...text.matchAll(
    /^ {2}frame (\d+): +(\d+) x (\d+) at (\d+),(\d+), (?:delay ([\d.]+) s, disposal (\d)|no graphic)/gm)];
  return {
    loop: !loop ? null : loop[1] === 'none' ? -1 : Number(loop[1]),
    frames: list.map((m) => ({
      rect: { left: Number(m[4]), top: Number(m[5]), width: Number(m[2]), height: Number(m[3]) },
      delay: Math.round(Number(m[6] ?? 0) * 100),
      disposal: Number(m[7] ?? 0),
    })),
  };
}

// The walk's frames up to its end or its failure, and how it ended.
function walk(gif) {
  const got = [];
  const w = frames(gif);
  let error = null;
  try {
    for (const f of w) got.push(f);
  } catch (e) {
    error = e;
  }
  return { walk: w, frames: got, error };
}

test('every frame as the tool composites it, with its timing', () => {
  const rows = manifest();
  let files = 0;
  let compared = 0;
  for (const [name, row] of rows) {
    if (!(Number(row.frames) > 1) && !row.giflib.startsWith('partial:')) continue;
    const path = join(corpus, name);
    const ours = walk(readFileSync(path));
    if (ours.error && ours.error.status < 0) continue; // nothing to compare: the tool fails too
    const theirs = toolFrames(path);
    assert.equal(ours.frames.length, theirs.frames.length, `${name}: frames`);
    ours.frames.forEach((f, i) => {
      const t = theirs.frames[i];
      assert.equal(f.index, i);
      assert.equal(`${f.width}x${f.height}`, `${t.width}x${t.height}`, `${name} frame ${i}`);
      assert.equal(difference(f.data, t.data), null, `${name} frame ${i}`);
      compared++;
    });
    // A damaged frame is given and then the walk throws DAMAGED; the tool exits 1.
    if (ours.error) {
      assert.equal(ours.error.status, status.DAMAGED, name);
      assert.equal(ours.error.frame, ours.frames.at(-1));
      assert.ok(ours.frames.at(-1).damaged);
      assert.equal(theirs.code, 1, name);
    }
    const facts = info(path);
    if (!ours.error) {
      assert.equal(ours.walk.loopCount, facts.loop, `${name}: loop count`);
      assert.equal(ours.walk.frameCount, ours.frames.length, name);
    }
    ours.frames.forEach((f, i) => {
      assert.ok(facts.frames[i], `${name}: info lists no frame ${i}`);
      const { rect, delay, disposal } = facts.frames[i];
      assert.deepEqual({ rect: f.rect, delay: f.delay, disposal: f.disposal },
                       { rect, delay, disposal }, `${name} frame ${i}`);
    });
    files++;
  }
  assert.ok(files > 100 && compared > 500, `${files} files, ${compared} frames`);
});

test('a walk ended early frees its memory, and stays ended', () => {
  const gif = readFileSync(join(corpus, 'giflib_fire.gif'));
  const before = dorvex.memoryUse().heap;
  const w = frames(gif);
  for (const f of w) {
    if (f.index === 3) break;
  }
  assert.equal(dorvex.memoryUse().heap, before);
  assert.deepEqual(w.next(), { done: true, value: undefined });
  const v = frames(gif);
  assert.equal(v.next().value.index, 0);
  v.close();
  v.close();
  assert.equal(v.next().done, true);
  assert.equal(dorvex.memoryUse().heap, before);
  assert.equal(w.loopCount, 0);
  assert.equal(`${w.width}x${w.height}`, '30x60');
});
