// A WebSocket server of the npm ws package that the remoting client talks to.
// Usage: node ws_server.js <node_modules> <mode> <port file> <result file>
// Listens on an ephemeral port of 127.0.0.1 (written to the port file), serves one
// connection as the mode says and writes {"protocol", "received", "close"} to the result
// file when it closes. Ends by itself after 20 s at most.
'use strict';
const path = require('path');
const fs = require('fs');
const { WebSocketServer } = require(path.join(process.argv[2], 'ws'));
const mode = process.argv[3];
const portFile = process.argv[4];
const resultFile = process.argv[5];
const result = { protocol: null, received: [], close: null };

const server = new WebSocketServer({
  host: '127.0.0.1',
  port: 0,
  handleProtocols: (protocols) => (protocols.has('wamp') ? 'wamp' : false),
});
setTimeout(() => process.exit(3), 20000).unref();
server.on('listening', () => {
  fs.writeFileSync(portFile + '.tmp', String(server.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});
server.on('connection', (socket) => {
  result.protocol = socket.protocol;
  socket.on('message', (data, binary) => {
    result.received.push(binary ? data.toString('hex') : data.toString());
    // Answers each CALL with its CALLRESULT carrying the call's first argument.
    let message = null;
    try { message = JSON.parse(data.toString()); } catch (error) { return; }
    if (!Array.isArray(message) || message[0] !== 2) return;
    if (mode === 'ping') socket.ping('hello');
    if (mode === 'fragments') {
      const text = JSON.stringify([3, message[1], 'pieces of a reply']);
      socket.send(text.slice(0, 5), { fin: false });
      socket.send(text.slice(5, 12), { fin: false });
      socket.send(text.slice(12), { fin: true });
      return;
    }
    if (mode === 'oversized') {
      for (let i = 0; i < 8; ++i) socket.send('x'.repeat(100), { fin: false });
      socket.send('x', { fin: true });
      return;
    }
    if (mode === 'close') {
      socket.close(4321, 'going');
      return;
    }
    socket.send(JSON.stringify([8, 'OnNews', { n: 1 }]));
    socket.send(JSON.stringify([3, '#00000000', 'not pending']));
    socket.send(JSON.stringify([3, message[1], message[3] === undefined ? null : message[3]]));
  });
  socket.on('pong', () => { result.pong = true; });
  socket.on('close', (code) => {
    result.close = code;
    fs.writeFileSync(resultFile, JSON.stringify(result));
    server.close();
    process.exit(0);
  });
});
