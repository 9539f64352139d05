// Starts the real gateway (tests/e2e/support/e2e_gateway.cpp) as a child process on a
// free loopback port, with the environment a test gives it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const program = process.env.HM_E2E_GATEWAY || path.resolve(here, '..', '..', '..', 'build', 'bin', 'hm_e2e_gateway');

/**
 * env: variables added to a clean environment (the knowledge store is in memory, the
 * data directories in a fresh temporary home). chip and memsize: the machine it reports.
 * Resolves to { url, output(), close() } once the gateway listens.
 */
export async function startGateway({ env = {}, chip, memsize } = {}) {
  if (!fs.existsSync(program)) throw new Error(`gateway program not found at ${program} (build the tree first)`);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'hm-e2e-gateway-'));
  const args = [];
  if (chip !== undefined) args.push('--chip', chip);
  if (memsize !== undefined) args.push('--memsize', String(memsize));
  const child = spawn(program, args, {
    env: { PATH: process.env.PATH, HOME: home, HOLLOWMERE_CORE_PORT: '0', HOLLOWMERE_KNOWLEDGE_DB: ':memory:', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const url = await new Promise((resolve, reject) => {
    let seen = '';
    child.stdout.on('data', (d) => {
      seen += d;
      const m = seen.match(/^listening (\S+)$/m);
      if (m) resolve(m[1]);
    });
    exited.then((code) => reject(new Error(`gateway exited (${code}) before listening: ${output}`)));
  });
  return {
    url,
    output: () => output,
    async close() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}
