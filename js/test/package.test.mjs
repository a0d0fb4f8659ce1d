// SPDX-License-Identifier: MIT
// The package as npm ships it: `npm pack` gives dorvex-1.1.0.tgz with the files
// the package needs, and a project that installs it loads it by name, in Node.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { dorvex, packageDir, source } from './support.mjs';

const npm = (args, cwd) => execFileSync('npm', [...args, '--offline', '--no-audit', '--no-fund'],
                                        { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

test('npm pack gives a package that installs and loads by name', () => {
  const folder = mkdtempSync(join(tmpdir(), 'dorvex-pack-'));
  try {
    cpSync(packageDir, join(folder, 'package'), { recursive: true });
    const [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', folder],
                                    join(folder, 'package')));
    assert.equal(packed.filename, 'dorvex-1.1.0.tgz');
    const files = packed.files.map((f) => f.path).sort();
    assert.deepEqual(files, ['README.md', 'core.mjs', 'dorvex.mjs', 'dorvex.node.mjs', 'dorvex.wasm',
                             'index.d.ts', 'package.json']);
    const wasm = packed.files.find((f) => f.path === 'dorvex.wasm');
    assert.ok(wasm.size < 100 * 1024, `dorvex.wasm is ${wasm.size} bytes`);

    const project = join(folder, 'project');
    cpSync(join(source, 'examples', 'sample.gif'), join(project, 'sample.gif'));
    writeFileSync(join(project, 'package.json'), '{"name": "p", "private": true, "type": "module"}');
    npm(['install', join(folder, 'dorvex-1.1.0.tgz')], project);
    writeFileSync(join(project, 'main.js'), `
      import { readFileSync } from 'node:fs';
      import { decode, version } from 'dorvex';
      const image = decode(readFileSync('sample.gif'));
      console.log(JSON.stringify([version(), image.width, image.height, Array.from(image.data.subarray(0, 8))]));
    `);
    const printed = JSON.parse(execFileSync(process.execPath, ['main.js'], { cwd: project, encoding: 'utf8' }));
    const here = dorvex.decode(readFileSync(join(source, 'examples', 'sample.gif')));
    assert.deepEqual(printed, [10100, here.width, here.height, Array.from(here.data.subarray(0, 8))]);
    const manifest = JSON.parse(readFileSync(join(project, 'node_modules', 'dorvex', 'package.json')));
    assert.equal(manifest.version, '1.1.0');
    assert.equal(manifest.dependencies, undefined);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
