// Times jayson's server.call on the requests the remoting benchmark sends our server:
// single requests and 100-entry batches, from the request text to the written reply.
// Usage: node jayson_server_call.js <node_modules folder> <singles> <batches>
// Prints {"singlePerSecond": n, "batchPerSecond": n} on one line.
'use strict';
const path = require('path');
const jayson = require(path.join(process.argv[2], 'jayson'));

const server = new jayson.Server({
  Add: (args, callback) => callback(null, args[0] + args[1]),
});
const single = JSON.stringify({jsonrpc: '2.0', method: 'Add', params: [1, 2], id: 1});
const batch = JSON.stringify(Array.from({length: 100}, (_, i) => ({jsonrpc: '2.0', method: 'Add', params: [i, 2], id: i})));

function run(text, count) {
  let replies = 0;
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; ++i) {
    server.call(text, (err, response) => {
      JSON.stringify(err || response);
      ++replies;
    });
  }
  if (replies !== count) throw new Error('jayson answered asynchronously');
  return count / (Number(process.hrtime.bigint() - start) / 1e9);
}

const singles = Number(process.argv[3]);
const batches = Number(process.argv[4]);
run(single, singles / 10);  // warm up the JIT
run(batch, batches / 10);
console.log(JSON.stringify({singlePerSecond: run(single, singles), batchPerSecond: run(batch, batches)}));
