// JSON-RPC peer of the remoting server tests: jayson's TCP client sends a call, named
// parameters, a batch and a notification, and writes what came back as JSON.
// Usage: node jayson_client.js <node_modules folder> <port> <result file>
'use strict';
const path = require('path');
const fs = require('fs');
const jayson = require(path.join(process.argv[2], 'jayson'));

const client = jayson.client.tcp({host: '127.0.0.1', port: Number(process.argv[3])});
const result = {};

function call(method, params) {
  return new Promise((resolve) => {
    client.request(method, params, (err, response) => resolve(err ? {failed: String(err)} : response));
  });
}

function notify(method, params) {
  return new Promise((resolve) => {
    client.request(method, params, null, (err) => resolve(err ? String(err) : 'sent'));
  });
}

function batch(requests) {
  return new Promise((resolve) => {
    client.request(requests, (err, responses) => resolve(err ? {failed: String(err)} : responses));
  });
}

(async () => {
  const timer = setTimeout(() => process.exit(3), 20000);
  result.single = await call('Add', [1, 2]);
  result.named = await call('Add', {a: 40, b: 2});
  result.unknown = await call('Nope', []);
  result.batch = await batch([
    client.request('Echo', ['first'], 'b1'),
    client.request('Add', [5, 6], null),
    client.request('Nope', [], 'b3'),
  ]);
  result.notification = await notify('Note', ['quiet']);
  fs.writeFileSync(process.argv[4], JSON.stringify(result));
  clearTimeout(timer);
})();
