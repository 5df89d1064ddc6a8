// Runs the benchmark queries on DuckDB over the generated CSV file and
// prints, as JSON, each query's rows and its warm run times, and the
// process's peak memory. Threads: 1 by default, 0 for DuckDB's own choice
// (every processor).
//
//   node duckdb_bench.mjs <rows.csv> <queries.json> <runs> [threads]
import { readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { DuckDBInstance } from '@duckdb/node-api';

const [csv, queriesPath, runsText, threadsText] = process.argv.slice(2);
const runs = Number(runsText || 10);
const threads = Number(threadsText || 1);
const queries = JSON.parse(readFileSync(queriesPath, 'utf8'));

const instance = await DuckDBInstance.create(':memory:');
const db = await instance.connect();
if (threads > 0) await db.run(`SET threads=${threads}`);
const loadStart = performance.now();
await db.run(`CREATE TABLE crashes AS SELECT * FROM read_csv('${csv}', header=true, nullstr='',
  columns={'id':'UBIGINT','timestamp':'UBIGINT','fingerprint':'VARCHAR','os':'VARCHAR',
  'version':'VARCHAR','hostname':'VARCHAR','module':'VARCHAR','counter':'UINTEGER',
  'flag_a':'BOOLEAN','flag_b':'BOOLEAN','uuid':'VARCHAR','crash_reason':'VARCHAR'})`);
const loadMs = performance.now() - loadStart;

const text = (v) => (v === null || v === undefined ? '' : typeof v === 'bigint' ? v.toString() : String(v));
const out = { load_ms: loadMs, queries: [] };
for (const q of queries) {
  let rows = [];
  const times = [];
  for (let i = 0; i <= runs; i++) {
    const start = performance.now();
    const reader = await db.runAndReadAll(q.sql);
    rows = reader.getRows();
    const elapsed = performance.now() - start;
    if (i > 0) times.push(elapsed);  // the first run warms up
  }
  out.queries.push({ name: q.name, rows: rows.map((r) => r.map(text)), times_ms: times });
}
// Peak resident memory of the whole Node.js process, in KiB.
out.max_rss_kb = process.resourceUsage().maxRSS;
process.stdout.write(JSON.stringify(out));
