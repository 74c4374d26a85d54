// A static server for the built bundle, serving it the way the desktop shell does: the same
// asset fallback (<path>, <path>.html, <path>/index.html, then index.html) and the same
// Content-Security-Policy, on 127.0.0.1 and a free port.
//
//   const server = await startServer('build');   // server.url, server.close()

import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { contentSecurityPolicy, inlineScriptDigests } from '../scripts/csp.mjs';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
  '.png': 'image/png'
};

async function isFile(p) {
  try {
    return (await stat(p)).isFile();
  } catch {
    return false;
  }
}

/** The file a request path resolves to, by the fallback order; never outside `root`. */
export async function resolveAsset(root, requestPath) {
  const clean = path.posix.normalize('/' + decodeURIComponent(requestPath)).replace(/\/+$/, '') || '/';
  const candidates = [clean, `${clean}.html`, `${clean}/index.html`.replace('//', '/'), '/index.html'];
  for (const c of candidates) {
    const file = path.join(root, c);
    if (!file.startsWith(root + path.sep)) continue;
    if (await isFile(file)) return { file, fallback: c !== clean ? c : null };
  }
  return null;
}

export async function startServer(buildDir) {
  const root = path.resolve(buildDir);
  const index = await readFile(path.join(root, 'index.html'), 'utf8');
  const policy = contentSecurityPolicy(inlineScriptDigests(index));
  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const found = await resolveAsset(root, url.pathname);
    if (!found) {
      res.writeHead(404).end();
      return;
    }
    const body = await readFile(found.file);
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(found.file)] ?? 'application/octet-stream',
      'Content-Security-Policy': policy,
      'Cache-Control': 'no-store'
    });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    policy,
    close: () => new Promise((resolve) => server.close(resolve))
  };
}
