// The real peers around the gateway in the peer tests, in one node process:
// - the upstream: node's http server with the ws package's WebSocket server on it;
// - a control server the test calls directly: what the upstream saw, releases for the
//   answers the upstream holds back, and the ws package as a client of the gateway.
// Prints one line {"upstream": port, "control": port} once both listen on 127.0.0.1 and
// ends when its standard input closes (the test ended, however it ended).
import { createHash } from 'node:crypto';
import http from 'node:http';
import { WebSocket, WebSocketServer } from 'ws';

const MiB = 1024 * 1024;
const wsMaxPayload = 128 * MiB; // above the gateway's limits, so the gateway's are the ones met

// The byte at `offset` of every generated body: the test computes the same.
const patternByte = (offset) => (offset * 31 + (offset >> 16)) & 0xff;
function patternChunk(offset, size) {
  const chunk = Buffer.allocUnsafe(size);
  for (let i = 0; i < size; i++) chunk[i] = patternByte(offset + i);
  return chunk;
}

// ---------------------------------------------------------------- what the upstream saw

// HTTP exchanges by the `id` of their query: how far each got.
const exchanges = new Map();
function exchange(id) {
  if (!exchanges.has(id)) exchanges.set(id, { started: false, answered: false, finished: false, closedEarly: false, sent: 0 });
  return exchanges.get(id);
}
// Releases waiting for a control call, by exchange id.
const waiting = new Map();
function released(id) {
  return new Promise((resolve) => {
    const list = waiting.get(id) ?? [];
    list.push(resolve);
    waiting.set(id, list);
  });
}
function release(id) {
  const list = waiting.get(id) ?? [];
  waiting.delete(id);
  list.forEach((resolve) => resolve());
  return list.length;
}

const wsConnections = []; // one record per accepted WebSocket, in order of acceptance

// ---------------------------------------------------------------- the upstream

function readBody(req) {
  return new Promise((resolve, reject) => {
    const hash = createHash('sha256');
    let length = 0;
    req.on('data', (chunk) => {
      hash.update(chunk);
      length += chunk.length;
    });
    req.on('end', () => resolve({ length, sha256: hash.digest('hex') }));
    req.on('error', reject);
  });
}

// Writes `size` pattern bytes in 1 MiB pieces, waiting for the socket to drain.
async function writePattern(res, size) {
  for (let offset = 0; offset < size; offset += MiB) {
    const ok = res.write(patternChunk(offset, Math.min(MiB, size - offset)));
    if (!ok) await new Promise((resolve) => res.once('drain', resolve));
  }
}

async function upstreamRequest(req, res) {
  const url = new URL(req.url, 'http://upstream');
  const id = url.searchParams.get('id') ?? '';
  const x = exchange(id);
  x.started = true;
  res.on('close', () => {
    if (!x.finished) x.closedEarly = true;
  });
  res.on('finish', () => {
    x.finished = true;
  });
  const path = url.pathname;
  if (path === '/api/echo') {
    // For pipelining: says which request it answers and what its body was.
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = JSON.stringify({ n: url.searchParams.get('n'), method: req.method, body: Buffer.concat(chunks).toString() });
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
    res.end(body);
  } else if (path === '/api/bytes') {
    // A large answer of pattern bytes, chunked or with its length.
    const size = Number(url.searchParams.get('size'));
    const headers = { 'content-type': 'application/octet-stream' };
    if (url.searchParams.get('length') === '1') headers['content-length'] = size;
    res.writeHead(200, headers);
    x.answered = true;
    await writePattern(res, size);
    res.end();
  } else if (path === '/api/digest') {
    // A large request body: its length and digest come back.
    const digest = await readBody(req);
    const body = JSON.stringify(digest);
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
    res.end(body);
  } else if (path === '/api/events') {
    // An event stream: the first event at once, each further one when the test releases it.
    const count = Number(url.searchParams.get('count') ?? 3);
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    x.answered = true;
    for (let n = 1; n <= count; n++) {
      if (n > 1) await released(id);
      res.write(`id: ${n}\ndata: event ${n}\n\n`);
      x.sent = n;
    }
    res.end();
  } else if (path === '/api/silent') {
    // An event stream that sends one event and then stays quiet until the test releases it.
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    x.answered = true;
    res.write('data: hello\n\n');
    x.sent = 1;
    await released(id);
    res.end();
  } else if (path === '/api/slow') {
    // An answer that does not begin until the test releases it.
    await released(id);
    x.answered = true;
    res.writeHead(200, { 'content-type': 'text/plain', 'content-length': 4 });
    res.end('done');
  } else {
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('no such path');
  }
}

const upstream = http.createServer((req, res) => {
  upstreamRequest(req, res).catch(() => res.destroy());
});

// WebSockets: what each connection does is named by its path and query.
//   /ws/echo                   sends every message back as it came
//   /ws/close?code=C&reason=R  closes with C and R (a bare close without C) after its first message
//   /ws/terminate              drops the connection without a close frame after its first message
//   /ws/send?size=N            sends one binary message of N pattern bytes (one frame) at once
// `pick` in the query chooses the subprotocol: a name, "none", or by default the first offered.
const wss = new WebSocketServer({
  server: upstream,
  maxPayload: wsMaxPayload,
  handleProtocols(protocols, req) {
    const pick = new URL(req.url, 'http://upstream').searchParams.get('pick');
    if (pick === 'none') return false;
    if (pick) return pick;
    return protocols.values().next().value ?? false;
  },
});
wss.on('connection', (ws, req) => {
  const url = new URL(req.url, 'http://upstream');
  const record = {
    target: req.url,
    offered: req.headers['sec-websocket-protocol'] ?? null,
    protocol: ws.protocol,
    messages: [],
    close: null,
  };
  wsConnections.push(record);
  ws.on('message', (data, isBinary) => {
    record.messages.push(describe(data, isBinary));
    const path = url.pathname;
    if (path === '/ws/echo') {
      ws.send(data, { binary: isBinary });
    } else if (path === '/ws/close' && record.messages.length === 1) {
      const code = url.searchParams.get('code');
      if (code === null) ws.close();
      else ws.close(Number(code), url.searchParams.get('reason') ?? '');
    } else if (path === '/ws/terminate') {
      ws.terminate();
    }
  });
  ws.on('close', (code, reason) => {
    record.close = { code, reason: reason.toString() };
  });
  ws.on('error', (error) => {
    record.error = error.message;
  });
  if (url.pathname === '/ws/send') ws.send(patternChunk(0, Number(url.searchParams.get('size'))), { binary: true });
});

function describe(data, isBinary) {
  const bytes = Buffer.isBuffer(data) ? data : Buffer.concat(data);
  const m = { binary: isBinary, size: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex') };
  if (!isBinary && bytes.length <= 1024) m.text = bytes.toString();
  return m;
}

// ---------------------------------------------------------------- the ws package as a client

// Opens a WebSocket, runs the steps in order and answers what happened once the connection
// closed (or the time bound passed). Steps:
//   {"send": "text"}                       a text message
//   {"sendBinary": N, "fragments": k}      N pattern bytes as one message, in k frames (default 1)
//   {"waitMessages": n}                    until n messages have come
//   {"close": C, "reason": R}              close with C and R ({"close": null}: a bare close)
async function runClient({ url, protocols = [], steps = [], timeoutMs = 30000 }) {
  const result = { opened: false, protocol: null, messages: [], close: null, error: null, status: null, timedOut: false };
  const deadline = Date.now() + timeoutMs;
  const ws = new WebSocket(url, protocols, { maxPayload: wsMaxPayload });
  const closed = new Promise((resolve) => {
    ws.on('close', (code, reason) => {
      result.close = { code, reason: reason.toString() };
      resolve();
    });
  });
  ws.on('open', () => {
    result.opened = true;
    result.protocol = ws.protocol;
  });
  ws.on('message', (data, isBinary) => result.messages.push(describe(data, isBinary)));
  ws.on('error', (error) => {
    result.error = error.message;
  });
  ws.on('unexpected-response', (req, res) => {
    result.status = res.statusCode;
    ws.terminate();
  });
  const until = async (condition) => {
    while (!condition()) {
      if (Date.now() > deadline) throw new Error('timed out');
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  };
  try {
    await until(() => ws.readyState !== WebSocket.CONNECTING);
    if (ws.readyState === WebSocket.OPEN) {
      for (const step of steps) {
        if (ws.readyState !== WebSocket.OPEN) break;
        if ('send' in step) ws.send(step.send);
        if ('sendBinary' in step) {
          const fragments = step.fragments ?? 1;
          const piece = Math.ceil(step.sendBinary / fragments);
          for (let i = 0; i < fragments; i++) {
            const start = i * piece;
            const chunk = patternChunk(start, Math.max(0, Math.min(piece, step.sendBinary - start)));
            ws.send(chunk, { binary: true, fin: i === fragments - 1 });
          }
        }
        if ('waitMessages' in step) await until(() => result.messages.length >= step.waitMessages || result.close);
        if ('close' in step) {
          if (step.close === null) ws.close();
          else ws.close(step.close, step.reason ?? '');
        }
      }
    }
    await Promise.race([closed, until(() => false)]);
  } catch {
    result.timedOut = result.close === null;
    ws.terminate();
  }
  return result;
}

// ---------------------------------------------------------------- the control server

const control = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://control');
  const answer = (value) => {
    const body = JSON.stringify(value);
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
    res.end(body);
  };
  try {
    if (url.pathname === '/state') {
      answer({ exchanges: Object.fromEntries(exchanges), ws: wsConnections });
    } else if (url.pathname === '/release') {
      answer({ released: release(url.searchParams.get('id') ?? '') });
    } else if (url.pathname === '/ws-client') {
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      answer(await runClient(JSON.parse(Buffer.concat(chunks).toString())));
    } else {
      res.writeHead(404);
      res.end();
    }
  } catch (error) {
    res.writeHead(500, { 'content-type': 'text/plain' });
    res.end(String(error));
  }
});

const listening = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
const ports = { upstream: await listening(upstream), control: await listening(control) };
process.stdout.write(JSON.stringify(ports) + '\n');
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
