#!/usr/bin/env node
// Compiles each source file of the project on its own, syntax only, with the
// flags its target builds it with. A unity build compiles files in batches,
// where a file that misses an include may get it from a file before it in its
// batch; here that file fails.
//   node scripts/compile-alone.mjs [BUILD_DIR [DIR...]]
// BUILD_DIR (default build-alone) is configured file by file, without
// precompiled headers, and only configured: nothing is built there. DIR...
// (default: src tests bench) are the folders whose files are compiled.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

// A syntax-only compilation of our heaviest file takes some 550 MB.
const kMbPerJob = 1024;

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = resolve(process.argv[2] ?? 'build-alone');
const dirs = (process.argv.length > 3 ? process.argv.slice(3) : ['src', 'tests', 'bench']).map(
  (d) => resolve(root, d) + sep,
);

const generator = existsSync(`${buildDir}/CMakeCache.txt`) ? [] : ['-G', 'Ninja'];
execFileSync(
  'cmake',
  ['-S', root, '-B', buildDir, ...generator, '-DCMAKE_BUILD_TYPE=RelWithDebInfo', '-DVELMAROND_UNITY=OFF',
   '-DVELMAROND_PCH=OFF', '-DVELMAROND_TESTS=ON', '-DVELMAROND_BENCH=ON', '-DCMAKE_EXPORT_COMPILE_COMMANDS=ON'],
  { stdio: ['ignore', 'ignore', 'inherit'] },
);

const entries = JSON.parse(readFileSync(`${buildDir}/compile_commands.json`, 'utf8')).filter((e) =>
  dirs.some((d) => resolve(e.directory, e.file).startsWith(d)),
);
const jobs = Number(
  execFileSync('bash', [`${root}/scripts/build-jobs.sh`, String(kMbPerJob)], { stdio: ['ignore', 'pipe', 'inherit'] })
    .toString()
    .trim(),
);

const started = Date.now();
const failed = [];
let next = 0;
function runNext() {
  if (next >= entries.length) return Promise.resolve();
  const e = entries[next++];
  return new Promise((done) => {
    const child = spawn('sh', ['-c', `${e.command} -fsyntax-only`], { cwd: e.directory, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('close', (code) => {
      if (code !== 0) {
        failed.push(relative(root, resolve(e.directory, e.file)));
        process.stderr.write(output);
      }
      done();
    });
  }).then(runNext);
}
await Promise.all(Array.from({ length: Math.min(jobs, entries.length) }, runNext));

const seconds = ((Date.now() - started) / 1000).toFixed(0);
if (failed.length > 0) {
  console.error(`${failed.length} of ${entries.length} files do not compile on their own: ${failed.join(', ')}`);
  process.exit(1);
}
console.log(`${entries.length} files compile on their own (${jobs} jobs, ${seconds} s)`);
