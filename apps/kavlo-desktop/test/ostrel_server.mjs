// The loopback backend test server (a real gRPC server) as a child process.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import readline from 'node:readline';

const buildDir = process.env.KAVLO_BUILD_DIR ?? path.resolve(import.meta.dirname, '../../../build');
export const SERVER = path.join(buildDir, 'apps/vantro-session-runtime/src/backend/ostrel_test_server');

// Starts the server; resolves once it listens. `calls` collects the calls
// it served.
export async function startServer(args = []) {
  const child = spawn(SERVER, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const calls = [];
  const lines = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`test server exited with ${code}`)));
    lines.on('line', (line) => {
      const msg = JSON.parse(line);
      if ('port' in msg) resolve(msg.port);
      else calls.push(msg);
    });
  });
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    calls,
    // The server prints a call's record on its own pipe, which can reach us
    // after the call's reply: wait for the record before looking at it.
    // With `method`, only calls whose method ends with it count, and those
    // are returned.
    async waitForCalls(n, { method, limitMs = 10000 } = {}) {
      const counted = () => (method ? calls.filter((c) => c.method.endsWith(method)) : calls);
      const end = Date.now() + limitMs;
      while (counted().length < n) {
        if (Date.now() > end) {
          const what = method ? `${method} calls` : 'calls';
          throw new Error(`the test server recorded ${counted().length} ${what}, expected ${n}`);
        }
        await new Promise((r) => setTimeout(r, 10));
      }
      return counted();
    },
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await once(child, 'exit');
    },
  };
}
