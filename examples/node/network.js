'use strict';
// Network sources: a JSON body over HTTP into a frame (readRest), and a frame
// served to another reader by the frame-exchange server (flight*).
const { Worker } = require('node:worker_threads');
const { sv, freePort } = require('./common');

// readRest blocks its thread, so the HTTP server runs in a worker thread.
const httpPort = freePort();
const server = new Worker(`
  const http = require('node:http');
  const { parentPort, workerData } = require('node:worker_threads');
  http.createServer((req, res) => {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify([{ city: 'Oslo', temp: -3.5 }, { city: 'Lima', temp: 19 }]));
  }).listen(workerData, '127.0.0.1', () => parentPort.postMessage('ready'));
`, { eval: true, workerData: httpPort });

server.once('message', () => {
  const weather = sv.readRest(`http://127.0.0.1:${httpPort}/weather`, '{"timeout_ms":5000}');
  console.log(weather.toAscii());

  const port = freePort();
  sv.flightRegister(weather, 'weather');
  console.log('exchange server started:', sv.flightStart(port));
  const copy = sv.flightRead('127.0.0.1', port, 'weather');
  console.log('read back', copy.rowCount, 'rows:', copy.toJson());
  sv.flightStop();
  server.terminate();
});
