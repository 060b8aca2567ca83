// The fake COP server (tests/fake_cop/fake_cop.py) driven from node: started with its own test
// certificate authority, scripted one JSON command per line, and asked what it received.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const kScript = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fake_cop', 'fake_cop.py');

export class FakeCop {
  static async start() {
    const cop = new FakeCop();
    cop.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrav-fake-cop-'));
    const python = process.env.KESTRAV_PYTHON || 'python3';
    cop.child = spawn(python, [kScript, '--dir', cop.dir], { stdio: ['pipe', 'pipe', 'inherit'] });
    cop.lines = readline.createInterface({ input: cop.child.stdout })[Symbol.asyncIterator]();
    const ready = JSON.parse((await cop.lines.next()).value);
    cop.httpsUrl = `https://127.0.0.1:${ready.https_port}`;
    cop.caFile = ready.ca_file;
    return cop;
  }

  // One command and its reply; a refused command throws.
  async command(cmd) {
    this.child.stdin.write(JSON.stringify(cmd) + '\n');
    const reply = JSON.parse((await this.lines.next()).value);
    if (!reply.ok) throw new Error(`fake COP refused ${cmd.cmd}: ${reply.error}`);
    return reply;
  }

  // Answers method + path (without query) with these JSON bodies in turn, the last one again.
  route(method, routePath, ...answers) {
    const responses = answers.map(({ status = 200, body = null }) => ({
      status,
      body: typeof body === 'string' ? body : JSON.stringify(body),
      content_type: 'application/json',
    }));
    return this.command({ cmd: 'route', method, path: routePath, responses });
  }

  async requests(method, target) {
    const { requests } = await this.command({ cmd: 'requests' });
    return requests.filter((r) => (!method || r.method === method) && (!target || r.target === target));
  }

  clear() {
    return this.command({ cmd: 'clear' });
  }

  down() {
    return this.command({ cmd: 'down' });
  }

  up() {
    return this.command({ cmd: 'up' });
  }

  async close() {
    const ended = new Promise((r) => this.child.once('exit', r));
    this.child.stdin.end();
    await ended;
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
