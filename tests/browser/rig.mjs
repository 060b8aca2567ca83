// What the browser tests share: the station's back-end (tests/browser/backend.cpp) started on a
// fresh data folder and stopped, and headless Chromium rendering WebGL in software (SwiftShader).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const backendPath = process.env.KESTRAV_BROWSER_BACKEND;

// Starts a back-end on a new folder named from prefix; args after the folder sign it in (COP server
// address, CA file, token, user). Gives { child, dir, base } once it has said its port.
export function startStation(prefix, args = []) {
  assert.ok(backendPath, 'KESTRAV_BROWSER_BACKEND names the back-end program');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  return new Promise((resolve, reject) => {
    const child = spawn(backendPath, [dir, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/port (\d+)/);
      if (m) resolve({ child, dir, base: `http://127.0.0.1:${m[1]}` });
    });
    child.on('exit', (code) => reject(new Error(`back-end ended with ${code}`)));
  });
}

// Ends a back-end (its standard input closed) and removes its folder.
export async function stopStation(station) {
  if (!station) return;
  const ended = new Promise((r) => station.child.once('exit', r));
  station.child.stdin.end();
  await ended;
  fs.rmSync(station.dir, { recursive: true, force: true });
}

// The map's WebGL renders in SwiftShader; the page's layers are composited in software, which on
// a machine without a GPU costs about a third less processor time than compositing them through
// SwiftShader too, page loads most of all.
export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--disable-gpu-compositing'],
  });
}
