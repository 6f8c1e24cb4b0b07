// The reference side of bench/tokenizer: the same texts, the same batches, the same truncation
// and padding, through the Node binding of the Rust tokenizers library.
// Usage: node tokenizer_reference.mjs TOKENIZER_JSON TEXTS_JSON IDS_OUT BATCH RUNS
// Prints the best total time in ms; writes, per batch, rows, cols, ids, attention mask and type
// ids as little-endian int32.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const [tokenizerJson, textsJson, idsOut, batchArg, runsArg] = process.argv.slice(2);
// The package lives in the benchmark's scratch folder, beside the texts.
const require = createRequire(path.join(path.resolve(path.dirname(textsJson)), 'node', 'index.js'));
const { Tokenizer } = require('tokenizers');

const batch = Number(batchArg);
const runs = Number(runsArg);
const texts = JSON.parse(fs.readFileSync(textsJson, 'utf8'));
const tok = Tokenizer.fromFile(tokenizerJson);
tok.setTruncation(512, { strategy: 'LongestFirst', direction: 'right', stride: 0 });
tok.setPadding({ direction: 'right', padId: 0, padTypeId: 0, padToken: '[PAD]' });

let best = Infinity;
let last = [];
for (let run = 0; run < runs; run++) {
  const out = [];
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < texts.length; i += batch) {
    out.push(await tok.encodeBatch(texts.slice(i, i + batch)));
  }
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  best = Math.min(best, ms);
  last = out;
}

const chunks = [];
for (const encodings of last) {
  const rows = encodings.length;
  const cols = rows ? encodings[0].getIds().length : 0;
  const buf = new Int32Array(2 + 3 * rows * cols);
  buf[0] = rows;
  buf[1] = cols;
  let at = 2;
  for (const get of ['getIds', 'getAttentionMask', 'getTypeIds']) {
    for (const e of encodings) {
      for (const v of e[get]()) buf[at++] = v;
    }
  }
  chunks.push(Buffer.from(buf.buffer));
}
fs.writeFileSync(idsOut, Buffer.concat(chunks));
console.log(best.toFixed(3));
