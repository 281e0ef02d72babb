// Node peers of the transport tests: jayson's JSON-RPC clients over HTTP and over
// WebSocket, and the wamp1 client over a ws@8 socket opened with the subprotocol "wamp"
// (WELCOME, PREFIX, CALL, CALLERROR, SUBSCRIBE and EVENT). Writes what came back as JSON.
// Usage: node node_peer.js <node_modules folder> <port> <result file>
'use strict';
const path = require('path');
const fs = require('fs');
const result = {};
// The test reads what went wrong from the result file.
process.on('uncaughtException', (err) => {
  result.error = String(err && err.stack || err);
  fs.writeFileSync(process.argv[4], JSON.stringify(result));
  process.exit(1);
});

const modules = process.argv[2];
const jayson = require(path.join(modules, 'jayson'));
const WebSocket = require(path.join(modules, 'ws'));
const Wamp = require(path.join(modules, 'wamp1'));
const port = Number(process.argv[3]);

function request(client, method, params) {
  return new Promise((resolve) => {
    client.request(method, params, (err, response) => resolve(err ? {failed: err.code || String(err)} : response));
  });
}

function wampSession() {
  return new Promise((resolve) => {
    const seen = {};
    const socket = new WebSocket(`ws://127.0.0.1:${port}/`, 'wamp');
    socket.on('error', (err) => resolve({failed: String(err)}));
    const wamp = new Wamp(socket, {}, (welcome) => {
      seen.welcome = welcome;
      seen.protocol = socket.protocol;
      wamp.prefix('calc', 'http://example.com/calc#');
      wamp.call('calc:Add', 20, 22, (err, sum) => {
        seen.call = err ? String(err) : sum;
        wamp.call('Nope', (err) => {
          seen.callError = err ? [err.uri, err.message] : 'no error';
          wamp.subscribe('OnPing', (data) => {
            seen.event = data;
            socket.close();
            resolve(seen);
          });
          wamp.call('FirePing', () => {});
        });
      });
    });
  });
}

(async () => {
  const timer = setTimeout(() => process.exit(3), 20000);
  const http = jayson.client.http({host: '127.0.0.1', port});
  result.http = await request(http, 'Add', [1, 2]);
  result.httpUnknown = await request(http, 'Nope', []);
  const ws = jayson.client.websocket({url: `ws://127.0.0.1:${port}/`});
  await new Promise((resolve) => ws.ws.once('open', resolve));
  result.websocket = await request(ws, 'Add', {a: 40, b: 2});
  ws.ws.close();
  result.wamp = await wampSession();
  fs.writeFileSync(process.argv[4], JSON.stringify(result));
  clearTimeout(timer);
  process.exit(0);
})();
