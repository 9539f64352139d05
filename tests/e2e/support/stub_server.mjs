// A loopback HTTP server that stands in for the gateway (and, when given a directory, also
// serves the launcher page). Each test scripts the answers of the paths it cares about.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

const TYPES = { '.html': 'text/html; charset=utf-8', '.webp': 'image/webp' };

// A reply held until the test releases it, to observe the page while a request is open.
export function deferred() {
  let release;
  const promise = new Promise((resolve) => { release = resolve; });
  return { promise, release };
}

export class StubServer {
  constructor({ pageDir = null, csp = null } = {}) {
    this.pageDir = pageDir;
    this.csp = csp;
    this.handlers = new Map();
    this.requests = [];
    this.waiters = [];
    this.sockets = new Set();
    this.server = http.createServer((req, res) => this.#serve(req, res));
    this.server.on('connection', (s) => { this.sockets.add(s); s.on('close', () => this.sockets.delete(s)); });
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async close() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }

  // answer: {status, body} | {status, raw, type} | {respond(res, cors)} (writes the answer
  // itself, e.g. a body in pieces) | (request) => answer | Promise<answer>
  on(method, pathname, answer) { this.handlers.set(`${method} ${pathname}`, answer); return this; }

  calls(method, pathname) { return this.requests.filter((r) => r.method === method && r.path === pathname); }

  // Resolves once `count` requests to the path have arrived; fails after `timeoutMs`, so a
  // request that never comes fails its test instead of holding the whole file.
  waitFor(method, pathname, count = 1, timeoutMs = 30000) {
    return new Promise((resolve, reject) => {
      let timer = null;
      const check = () => {
        const got = this.calls(method, pathname);
        if (got.length < count) return false;
        clearTimeout(timer);
        resolve(got[count - 1]);
        return true;
      };
      if (check()) return;
      this.waiters.push(check);
      timer = setTimeout(() => {
        this.waiters = this.waiters.filter((c) => c !== check);
        reject(new Error(`${method} ${pathname}: ${this.calls(method, pathname).length} of ${count} requests within ${timeoutMs} ms`));
      }, timeoutMs);
    });
  }

  #wake() { this.waiters = this.waiters.filter((check) => !check()); }

  async #serve(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const cors = {
      'Access-Control-Allow-Origin': req.headers.origin || '*',
      'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
      'Access-Control-Allow-Headers': 'content-type',
      'Vary': 'Origin',
    };
    if (req.method === 'OPTIONS') { res.writeHead(204, cors); res.end(); return; }

    const chunks = [];
    for await (const c of req) chunks.push(c);
    const rawBody = Buffer.concat(chunks).toString('utf8');
    let body = null;
    try { body = rawBody ? JSON.parse(rawBody) : null; } catch { body = rawBody; }
    const record = { method: req.method, path: url.pathname, query: url.search, body,
      contentType: req.headers['content-type'] || null, origin: req.headers.origin || null,
      userAgent: req.headers['user-agent'] || null };

    if (this.pageDir && req.method === 'GET' && (url.pathname === '/' || url.pathname === '/index.html' || url.pathname === '/logo.webp')) {
      const file = path.join(this.pageDir, url.pathname === '/logo.webp' ? 'logo.webp' : 'index.html');
      const headers = { 'Content-Type': TYPES[path.extname(file)], 'Cache-Control': 'no-store' };
      if (this.csp) headers['Content-Security-Policy'] = this.csp;
      res.writeHead(200, headers);
      res.end(fs.readFileSync(file));
      return;
    }

    this.requests.push(record);
    this.#wake();
    let answer = this.handlers.get(`${req.method} ${url.pathname}`);
    if (typeof answer === 'function') answer = await answer(record);
    if (answer === undefined) {
      if (req.method === 'GET' && !url.pathname.startsWith('/_core/')) {
        // Any other page: a stand-in for the web application.
        res.writeHead(200, { ...cors, 'Content-Type': 'text/html; charset=utf-8' });
        res.end(`<!doctype html><title>app</title><p>app page ${url.pathname}</p>`);
        return;
      }
      answer = { status: 404, body: { error: 'not found' } };
    }
    if (answer.drop) { req.socket.destroy(); return; }
    if (typeof answer.respond === 'function') { await answer.respond(res, cors); return; }
    const status = answer.status ?? 200;
    if (answer.raw !== undefined) {
      res.writeHead(status, { ...cors, 'Content-Type': answer.type || 'text/plain' });
      res.end(answer.raw);
      return;
    }
    res.writeHead(status, { ...cors, 'Content-Type': 'application/json' });
    res.end(JSON.stringify(answer.body ?? {}));
  }
}
