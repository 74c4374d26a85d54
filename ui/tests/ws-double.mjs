// A loopback stand-in for the app's web-canvas relay: a WebSocket server on 127.0.0.1 that
// admits a page only on the path "/" + token (and, when given, from one Origin), and sends
// each packet the test hands it as one binary message to every admitted page.
//
//   const relay = await startWsDouble({ token: 'abc' });
//   await relay.connected();          // a page was admitted
//   relay.send(packetBytes);          // one RTP packet, one message
//   relay.dropClients();              // closes every page's socket
//   await relay.close();

import { createHash } from 'node:crypto';
import { createServer } from 'node:http';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function frame(opcode, payload) {
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x80 | opcode, n]) : n < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
  if (n >= 126 && n < 65536) {
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(n, 2);
  } else if (n >= 65536) {
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(n), 2);
  }
  return Buffer.concat([head, Buffer.from(payload)]);
}

export async function startWsDouble({ token, origin = null }) {
  const clients = new Set();
  const waiters = [];
  let refused = 0;
  let admitted = 0;
  const server = createServer((_req, res) => res.writeHead(404).end());
  server.on('upgrade', (req, socket) => {
    const key = req.headers['sec-websocket-key'];
    const okPath = req.url === `/${token}`;
    const okOrigin = origin === null || req.headers.origin === origin;
    if (!key || !okPath || !okOrigin) {
      refused++;
      socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n');
      return;
    }
    const accept = createHash('sha1').update(key + GUID).digest('base64');
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`
    );
    socket.setNoDelay(true);
    clients.add(socket);
    admitted++;
    // messages from the page are read and ignored; a close frame or an error ends it
    socket.on('data', (d) => {
      if (d.length && (d[0] & 0x0f) === 0x8) socket.end();
    });
    socket.on('close', () => clients.delete(socket));
    socket.on('error', () => clients.delete(socket));
    waiters.splice(0).forEach((w) => w());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    get refused() {
      return refused;
    },
    get admitted() {
      return admitted;
    },
    get clients() {
      return clients.size;
    },
    connected() {
      return clients.size > 0 ? Promise.resolve() : new Promise((resolve) => waiters.push(resolve));
    },
    send(bytes) {
      const f = frame(0x2, bytes);
      for (const c of clients) c.write(f);
    },
    dropClients() {
      for (const c of clients) c.end(frame(0x8, Buffer.from([0x03, 0xe8])));
    },
    close() {
      for (const c of clients) c.destroy();
      return new Promise((resolve) => server.close(resolve));
    }
  };
}
