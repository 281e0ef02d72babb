// Node peers of the transport benchmark. Usage:
//   node transport_peers.js <node_modules> http <port>
//       Node's http module answering every request with the 7 bytes "hello" in quotes.
//   node transport_peers.js <node_modules> ws <port>
//       an npm ws server answering JSON-RPC with json-rpc-2.0 ("Echo" returns its text).
//   node transport_peers.js <node_modules> client <url> <connections> <seconds> <result file>
//       the WebSocket load: each connection sends an "Echo" call and the next one as soon
//       as its answer arrives; writes {"callsPerSecond": ...}.
'use strict';
const path = require('path');
const fs = require('fs');
const modules = process.argv[2];
const role = process.argv[3];

if (role === 'http') {
  const http = require('http');
  const body = Buffer.from('"hello"');
  http.createServer((request, response) => {
    response.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': body.length});
    response.end(body);
  }).listen(Number(process.argv[4]), '127.0.0.1');
} else if (role === 'ws') {
  const {WebSocketServer} = require(path.join(modules, 'ws'));
  const {JSONRPCServer} = require(path.join(modules, 'json-rpc-2.0'));
  const rpc = new JSONRPCServer();
  rpc.addMethod('Echo', (params) => (Array.isArray(params) ? params[0] : params.text));
  const server = new WebSocketServer({host: '127.0.0.1', port: Number(process.argv[4])});
  server.on('connection', (socket) => {
    socket.on('message', (data) => {
      rpc.receive(JSON.parse(data)).then((reply) => { if (reply) socket.send(JSON.stringify(reply)); });
    });
  });
} else if (role === 'client') {
  const WebSocket = require(path.join(modules, 'ws'));
  const [url, connections, seconds, out] = process.argv.slice(4);
  const text = 'x'.repeat(64);
  let calls = 0;
  let open = 0;
  let started = 0;
  let stopping = false;
  const sockets = [];
  const firstCalls = [];
  setTimeout(() => process.exit(3), (Number(seconds) + 20) * 1000);
  for (let i = 0; i < Number(connections); ++i) {
    const socket = new WebSocket(url);
    let id = 0;
    const send = () => socket.send(JSON.stringify({jsonrpc: '2.0', method: 'Echo', params: [text], id: ++id}));
    socket.on('error', (err) => { console.error(String(err)); process.exit(2); });
    socket.on('message', () => {
      if (stopping) return;
      ++calls;
      send();
    });
    socket.on('open', () => {
      sockets.push(socket);
      firstCalls.push(send);
      if (++open < Number(connections)) return;
      started = process.hrtime.bigint();
      for (const first of firstCalls) first();
      setTimeout(() => {
        stopping = true;
        const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
        fs.writeFileSync(out, JSON.stringify({callsPerSecond: calls / elapsed}));
        for (const s of sockets) s.terminate();
        process.exit(0);
      }, Number(seconds) * 1000);
    });
  }
} else {
  console.error('unknown role ' + role);
  process.exit(2);
}
