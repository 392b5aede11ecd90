// Helpers for the system tests: they start the real binary.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const BUILD = process.env.VELMAROND_BUILD || path.resolve(import.meta.dirname ?? '.', '../build');
export const BINARY = path.join(BUILD, 'velmarond');
export const SIM_DIR = path.join(BUILD, 'sim');

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'velmarond-sys-'));
}

// Starts the program; collects its output. `exited` resolves with
// {code, signal, stdout, stderr}.
export function startGateway(args, { cwd, env = {}, simDir = SIM_DIR } = {}) {
  const childEnv = { ...process.env, ...env };
  if (simDir) childEnv.LD_LIBRARY_PATH = simDir;
  else delete childEnv.LD_LIBRARY_PATH;
  const child = spawn(BINARY, args, { cwd, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { out.stdout += d; });
  child.stderr.on('data', (d) => { out.stderr += d; });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      // Let the pipes drain before reporting.
      setImmediate(() => resolve({ code, signal, ...out }));
    });
  });
  return { child, out, exited };
}

// Waits until pred() holds, checking every 20 ms, failing after timeoutMs.
export async function waitFor(pred, timeoutMs = 10000, what = 'condition') {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (pred()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Runs the program to its end (bounded), giving {code, signal, stdout, stderr}.
export async function runToEnd(args, opts = {}, timeoutMs = 10000) {
  const g = startGateway(args, opts);
  const timer = setTimeout(() => g.child.kill('SIGKILL'), timeoutMs);
  const r = await g.exited;
  clearTimeout(timer);
  return r;
}
