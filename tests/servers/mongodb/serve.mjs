// Test servers of the MongoDB connector, in one Node process:
//  - the in-memory CongoDB wire server (only its JavaScript server: nothing
//    is downloaded, no mongod is started);
//  - the scripted peer (peer.mjs), which answers with fixed documents where
//    exact BSON types matter and keeps inserted documents byte for byte.
// Both listen on 127.0.0.1 on ports the system picks. Once both listen, the
// ports are written to the file named by the first argument as
// "MONGO_PORT=n" and "PEER_PORT=n" lines. SIGTERM / SIGINT stop both.
import { writeFileSync, renameSync } from 'node:fs';
import { CongoServer } from '@push.rocks/smartmongo/dist_ts/congodb/index.js';
import { startPeer } from './peer.mjs';

const readyFile = process.argv[2];
if (!readyFile) {
  console.error('usage: serve.mjs READY_FILE');
  process.exit(2);
}

const congo = new CongoServer({ host: '127.0.0.1', port: 0, storage: 'memory' });
await congo.start();
const congoPort = congo.server.address().port;
const peer = await startPeer(0);

writeFileSync(readyFile + '.tmp', `MONGO_PORT=${congoPort}\nPEER_PORT=${peer.port}\n`);
renameSync(readyFile + '.tmp', readyFile);

const stop = async () => {
  await Promise.race([Promise.all([congo.stop(), peer.close()]), new Promise((r) => setTimeout(r, 2000))]);
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
