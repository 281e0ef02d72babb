// The server's builtins from npm clients: jayson over HTTP calls Help; the wamp1 client
// (over a ws@8 socket with the subprotocol "wamp") calls Help and Exit, after which the
// server ends the connection; a bare ws socket calls Subscribe and receives the event.
// Writes what came back as JSON.
// Usage: node builtins_peer.js <node_modules folder> <port> <result file>
'use strict';
const path = require('path');
const fs = require('fs');
const result = {};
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

function wampSession() {
  return new Promise((resolve) => {
    const seen = {};
    const socket = new WebSocket(`ws://127.0.0.1:${port}/`, 'wamp');
    socket.on('error', (err) => resolve({failed: String(err)}));
    socket.on('close', (code) => {
      seen.closed = code;
      resolve(seen);
    });
    const wamp = new Wamp(socket, {}, () => {
      wamp.call('Help', 'Exit', 'Brief', (err, help) => {
        seen.help = err ? String(err) : help;
        wamp.call('Exit', (err, exited) => {
          seen.exit = err ? String(err) : exited;
        });
      });
    });
  });
}

// Subscribe's events are plain {name: data} values, which the wamp1 client does not
// read: CALL messages go over a bare ws socket.
function subscribeSession() {
  return new Promise((resolve) => {
    const seen = {replies: [], plain: []};
    const socket = new WebSocket(`ws://127.0.0.1:${port}/json`);
    socket.on('error', (err) => resolve({failed: String(err)}));
    socket.on('open', () => socket.send(JSON.stringify([2, 's', 'Subscribe', 'OnTick'])));
    socket.on('message', (data) => {
      const value = JSON.parse(data.toString());
      if (!Array.isArray(value)) {
        seen.plain.push(value);
      } else {
        seen.replies.push(value);
        if (value[1] === 's') socket.send(JSON.stringify([2, 't', 'Tick']));
      }
      if (seen.plain.length === 1 && seen.replies.length === 2) socket.close();
    });
    socket.on('close', () => resolve(seen));
  });
}

(async () => {
  const timer = setTimeout(() => process.exit(3), 20000);
  const http = jayson.client.http({host: '127.0.0.1', port});
  result.http = await new Promise((resolve) => {
    http.request('Help', {target: 'Add', format: 'Console'}, (err, response) => resolve(err ? {failed: String(err)} : response));
  });
  result.wamp = await wampSession();
  result.subscribe = await subscribeSession();
  fs.writeFileSync(process.argv[4], JSON.stringify(result));
  clearTimeout(timer);
  process.exit(0);
})();
