// What the browser tests share: the station's back-end (tests/browser/backend.cpp) started on a
// fresh data folder and stopped, and headless Chromium rendering WebGL in software (SwiftShader).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const backendPath = process.env.KESTRAV_BROWSER_BACKEND;

// Waits until condition() (which may be async) holds, checking every 100 ms, and fails naming what
// was awaited once `seconds` have passed.
export async function until(condition, what, seconds = 10) {
  for (let i = 0; i < seconds * 10 && !(await condition()); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(await condition(), `${what} within ${seconds} s`);
}

// Starts a back-end on a new folder named from prefix; args after the folder sign it in (COP server
// address, CA file, token, user). `config`, when given, is the configuration file it starts with
// (its sync link then logs in with it); `env` is added to its environment. Gives { child, dir, base }
// once it has said its port.
export function startStation(prefix, args = [], { config, env } = {}) {
  assert.ok(backendPath, 'KESTRAV_BROWSER_BACKEND names the back-end program');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  if (config) fs.writeFileSync(path.join(dir, 'kestrav-client.json'), JSON.stringify(config));
  return new Promise((resolve, reject) => {
    const child = spawn(backendPath, [dir, ...args], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: { ...process.env, ...env },
    });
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

// WebKitGTK 4.1, the engine of the station's window: Debian's MiniBrowser driven through
// WebKitWebDriver (W3C WebDriver over HTTP) on a private Xvfb display. Xvfb has no hardware OpenGL,
// so the page is drawn on the CPU, as the station's window draws it there. Gives { goto, evaluate,
// click, pageThreadSeconds, close }: evaluate runs a function's text with one argument and gives its
// result (awaited).
export async function launchWebKit({ width = 1600, height = 950 } = {}) {
  const children = [];
  const stopAll = () => {
    for (const c of children.reverse()) if (c.exitCode === null) c.kill();
  };
  try {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    children.push(xvfb);
    const display = await new Promise((resolve, reject) => {
      let out = '';
      xvfb.stdio[3].on('data', (chunk) => {
        out += chunk;
        if (out.includes('\n')) resolve(':' + out.trim());
      });
      xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
    });
    const port = await freePort();
    const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
      stdio: 'ignore',
      env: { ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1', WEBKIT_DISABLE_COMPOSITING_MODE: '1' },
    });
    children.push(driver);
    const url = `http://127.0.0.1:${port}`;
    const call = async (method, route, body) => {
      const res = await fetch(url + route, {
        method,
        headers: { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const answer = await res.json();
      if (!res.ok) throw new Error(`WebDriver ${route}: ${answer.value?.error}: ${answer.value?.message}`);
      return answer.value;
    };
    for (let tries = 0; ; tries++) {
      try {
        if ((await call('GET', '/status')).ready) break;
      } catch (e) {
        if (tries > 200) throw e;
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    const session = await call('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': {
            binary: '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser',
            args: ['--automation'],
          },
        },
      },
    });
    const at = `/session/${session.sessionId}`;
    await call('POST', at + '/timeouts', { script: 300000, pageLoad: 120000 });
    await call('POST', at + '/window/rect', { width, height });
    return {
      goto: (address) => call('POST', at + '/url', { url: address }),
      evaluate: (fn, arg = null) =>
        call('POST', at + '/execute/async', {
          script: `const done = arguments[1]; Promise.resolve(arguments[0]).then(${fn}).then((v) => done({ v: v === undefined ? null : v }), (e) => done({ e: String(e && e.stack || e) }));`,
          args: [arg],
        }).then((r) => {
          if (r.e !== undefined) throw new Error('page: ' + r.e);
          return r.v;
        }),
      click: (x, y) =>
        call('POST', at + '/actions', {
          actions: [
            {
              type: 'pointer',
              id: 'mouse',
              parameters: { pointerType: 'mouse' },
              actions: [
                { type: 'pointerMove', x: Math.round(x), y: Math.round(y), origin: 'viewport' },
                { type: 'pointerDown', button: 0 },
                { type: 'pointerUp', button: 0 },
              ],
            },
          ],
        }),
      // The CPU time, in seconds, that the main threads of the browser's web processes have used.
      pageThreadSeconds: () =>
        descendants(driver.pid)
          .filter((pid) => processName(pid) === 'WebKitWebProces')
          .reduce((sum, pid) => sum + mainThreadSeconds(pid), 0),
      close: async () => {
        await call('DELETE', at).catch(() => {});
        stopAll();
      },
    };
  } catch (e) {
    stopAll();
    throw e;
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

function processName(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

// The processes below pid, depth first.
function descendants(pid) {
  const out = [];
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const task of tasks) {
    let kids = '';
    try {
      kids = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
    } catch {
      continue;
    }
    for (const kid of kids.split(/\s+/).filter(Boolean).map(Number)) out.push(kid, ...descendants(kid));
  }
  return out;
}

// User and system time of a process's main thread, in seconds.
function mainThreadSeconds(pid) {
  try {
    const fields = fs.readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
    return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
  } catch {
    return 0;
  }
}
// Linux's USER_HZ, which /proc counts in.
const CLOCK_TICKS = 100;
