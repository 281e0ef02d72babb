// Sends WAMP CALL messages for Add(1, 2) one at a time over one WebSocket connection
// of the npm ws package, each after the previous CALLRESULT arrived, and times them.
// Usage: node ws_client_calls.js <node_modules folder> <port> <calls>
// Prints {"callsPerSecond": n} on one line.
'use strict';
const path = require('path');
const WebSocket = require(path.join(process.argv[2], 'ws'));
const port = Number(process.argv[3]);
const calls = Number(process.argv[4]);
const socket = new WebSocket('ws://127.0.0.1:' + port + '/json', { perMessageDeflate: false });

function run(count, done) {
  let id = 0;
  const start = process.hrtime.bigint();
  const next = () => {
    if (id === count) return done(count / (Number(process.hrtime.bigint() - start) / 1e9));
    ++id;
    socket.send(JSON.stringify([2, '#' + id.toString(16).padStart(8, '0'), 'Add', 1, 2]));
  };
  socket.onmessage = (event) => {
    const reply = JSON.parse(event.data);
    if (reply[0] !== 3 || reply[2] !== 3) throw new Error('unexpected reply ' + event.data);
    next();
  };
  next();
}

socket.on('open', () => {
  run(Math.max(1, calls / 10), () => {  // warms up the JIT
    run(calls, (rate) => {
      console.log(JSON.stringify({ callsPerSecond: rate }));
      socket.close();
    });
  });
});
socket.on('error', (error) => { console.error(String(error)); process.exit(1); });
