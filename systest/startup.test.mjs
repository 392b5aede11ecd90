import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { BUILD, startGateway, stopGateway, runToEnd, tempDir, waitFor } from './lib.mjs';

// The sample configuration (comments in both C styles, trailing commas) with
// the web service on a free port.
const CONF_WITH_COMMENTS = fs
  .readFileSync(path.join(import.meta.dirname, '..', 'conf', 'sample_conf.json'), 'utf8')
  .replace('"port": 9992', '"port": 0');

test('starts the three threads with a commented configuration', async () => {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'conf.json'), CONF_WITH_COMMENTS);
  const g = startGateway(['start', '-c', 'conf.json'], { cwd: dir });
  try {
    await waitFor(() => ['LoRa', 'Worker', 'Web'].every((t) =>
      new RegExp(`^${t} thread started threadId=\\d+$`, 'm').test(g.out.stdout)), 10000, 'thread start lines');
  } finally {
    await stopGateway(g);
  }
  const r = await g.exited;
  // SIGTERM stops cleanly: the counters saved, one line, status 0.
  assert.equal(r.code, 0);
  assert.equal(r.stderr, '');
  assert.match(r.stdout, /^SIGTERM: Terminated, counters saved\.$/m);
});

test('a missing configuration file ends with status 1', async () => {
  const r = await runToEnd(['start', '-c', 'does-not-exist.json'], { cwd: tempDir() });
  assert.equal(r.code, 1);
  assert.match(r.stderr, /^Error: unhandled exception: cannot read global_conf.json \[ValueError\]$/m);
  assert.doesNotMatch(r.stdout, /thread started/);
});

test('an unfinished or empty JSON document ends with status 1', async () => {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'conf.json'), '{"SX1301_conf": {');
  fs.writeFileSync(path.join(dir, 'empty.json'), '');
  for (const name of ['conf.json', 'empty.json']) {
    const r = await runToEnd(['start', '-c', name], { cwd: dir });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^Error: unhandled exception: invalid JSON format \[ValueError\]$/m);
  }
});

test('a directory in place of the configuration file cannot be read', async () => {
  const dir = tempDir();
  fs.mkdirSync(path.join(dir, 'conf.json'));
  const r = await runToEnd(['start', '-c', 'conf.json'], { cwd: dir });
  assert.equal(r.code, 1);
  assert.match(r.stderr, /^Error: unhandled exception: cannot read global_conf.json \[ValueError\]$/m);
});

test('without the concentrator library nothing starts', async () => {
  const r = await runToEnd(['start'], { cwd: tempDir(), simDir: null });
  assert.equal(r.code, 1);
  assert.match(r.stderr, /^could not load: libloragw.so$/m);
});

test('a concentrator library without an entry point is refused', async () => {
  const r = await runToEnd(['start'], { cwd: tempDir(), simDir: path.join(BUILD, 'tests', 'broken-loragw') });
  assert.equal(r.code, 1);
  assert.match(r.stderr, /^could not import: lgw_receive$/m);
});

test('SIGINT writes its line and ends with status 1', async () => {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'global_conf.json'), CONF_WITH_COMMENTS);
  const g = startGateway(['start'], { cwd: dir });
  let r;
  try {
    await waitFor(() => /Web thread started/.test(g.out.stdout), 10000, 'start');
    r = await stopGateway(g, 5000, 'SIGINT');
  } finally {
    await stopGateway(g);
  }
  assert.equal(r.code, 1);
  assert.equal(r.stderr, 'SIGINT: Interrupted by Ctrl-C.\n');
});

test('the command line reaches start through abbreviations and operators', async () => {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'my.json'), CONF_WITH_COMMENTS);
  fs.writeFileSync(path.join(dir, 'conf.json.bak'), CONF_WITH_COMMENTS);
  for (const args of [['st_art', '-c', 'my.json'], ['s', '--confPath=my.json'], ['start', '-c', 'conf.json', '--confPath+=.bak']]) {
    const g = startGateway(args, { cwd: dir });
    try {
      await waitFor(() => /Web thread started/.test(g.out.stdout), 10000, `start by ${args.join(' ')}`);
    } finally {
      await stopGateway(g);
    }
    await g.exited;
  }
});

test('version and help end with status 0 once the libraries load', async () => {
  const v = await runToEnd(['version'], { cwd: tempDir() });
  assert.equal(v.code, 0);
  assert.equal(v.stdout, '1.2.0\n');
  const u = await runToEnd(['--version'], { cwd: tempDir() });
  assert.equal(u.code, 0);
  assert.equal(u.stdout, 'Unknown version\n');
  const missing = await runToEnd(['version'], { cwd: tempDir(), simDir: null });
  assert.equal(missing.code, 1);
  assert.match(missing.stderr, /^could not load: libloragw.so$/m);
});
