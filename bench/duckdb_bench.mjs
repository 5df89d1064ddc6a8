// DuckDB for the benchmarks, driven over stdin/stdout so that its queries
// can be taken in rounds between the other engines' within one run.
//
//   node duckdb_bench.mjs '<spec JSON>'
//
// spec: {"csv": rows.csv or null, "file": a DuckDB database file or null,
//        "memory": true|false, "threads": N (0: DuckDB's own choice)}
//   - "file" and "csv": the database file is made from the CSV file when
//     it does not exist yet (a kept peer database is reused as it stands);
//   - "memory": the table lives in a :memory: database, loaded from the
//     database file when there is one, else from the CSV file;
//   - otherwise the queries run on the database file (opened read-only).
// Once loaded it prints {"load_ms": ...}, then for each line of stdin
// {"sql": ..., "runs": R} prints {"rows": [...], "times_ms": [...]} (R
// timed runs, the rows of the last), and for {"stats": true} the process's
// peak resident memory {"max_rss_kb": ...}. It ends at the end of stdin.
import { existsSync, renameSync, rmSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { performance } from 'node:perf_hooks';
import { DuckDBInstance } from '@duckdb/node-api';

const spec = JSON.parse(process.argv[2]);
const threads = Number(spec.threads ?? 1);
const quote = (s) => `'${String(s).replaceAll("'", "''")}'`;
const fromCsv = (csv) => `SELECT * FROM read_csv(${quote(csv)}, header=true, nullstr='',
  columns={'id':'UBIGINT','timestamp':'UBIGINT','fingerprint':'VARCHAR','os':'VARCHAR',
  'version':'VARCHAR','hostname':'VARCHAR','module':'VARCHAR','counter':'UINTEGER',
  'flag_a':'BOOLEAN','flag_b':'BOOLEAN','uuid':'VARCHAR','crash_reason':'VARCHAR'})`;

async function setThreads(db) {
  if (threads > 0) await db.run(`SET threads=${threads}`);
}

const loadStart = performance.now();
if (spec.file && !existsSync(spec.file)) {
  if (!spec.csv) throw new Error(`no database file ${spec.file} and no CSV file`);
  // Made under another name and renamed once complete: an interrupted
  // load never passes for a kept database.
  const part = `${spec.file}.part`;
  rmSync(part, { force: true });
  rmSync(`${part}.wal`, { force: true });
  const maker = await DuckDBInstance.create(part);
  const mdb = await maker.connect();
  await setThreads(mdb);
  await mdb.run(`CREATE TABLE crashes AS ${fromCsv(spec.csv)}`);
  await mdb.run('CHECKPOINT');
  mdb.closeSync();
  maker.closeSync();
  renameSync(part, spec.file);
}
let instance;
let db;
if (spec.memory) {
  instance = await DuckDBInstance.create(':memory:');
  db = await instance.connect();
  await setThreads(db);
  if (spec.file) {
    await db.run(`ATTACH ${quote(spec.file)} AS kept (READ_ONLY)`);
    await db.run('CREATE TABLE crashes AS SELECT * FROM kept.crashes');
    await db.run('DETACH kept');
  } else {
    await db.run(`CREATE TABLE crashes AS ${fromCsv(spec.csv)}`);
  }
} else {
  instance = await DuckDBInstance.create(spec.file, { access_mode: 'READ_ONLY' });
  db = await instance.connect();
  await setThreads(db);
}
const text = (v) => (v === null || v === undefined ? '' : typeof v === 'bigint' ? v.toString() : String(v));
process.stdout.write(JSON.stringify({ load_ms: performance.now() - loadStart }) + '\n');

for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  const req = JSON.parse(line);
  if (req.stats) {
    process.stdout.write(JSON.stringify({ max_rss_kb: process.resourceUsage().maxRSS }) + '\n');
    continue;
  }
  let rows = [];
  const times = [];
  for (let i = 0; i < (req.runs ?? 1); i++) {
    const start = performance.now();
    const reader = await db.runAndReadAll(req.sql);
    rows = reader.getRows();
    times.push(performance.now() - start);
  }
  process.stdout.write(JSON.stringify({ rows: rows.map((r) => r.map(text)), times_ms: times }) + '\n');
}
db.closeSync();
instance.closeSync();
