// Type declarations of the ES module entry (index.mjs): the names declared in
// index.d.ts, plus the whole module object as the default export.
import sv from './index.js';

export * from './index.js';
export default sv;
