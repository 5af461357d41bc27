// Folder batches between two paired hosts: a tree crosses with one approval and lands byte-identical under
// its batch folder; the exact progress sequence; a declined batch; sources rewritten between the offer and
// the upload; the receiver's durable flushes, traced while many files arrive at once; a receiver whose
// transfer registry is full.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { isRoot, SKIP_REASON } from './lib/netns.mjs';
import { pairedHosts } from './lib/paired_hosts.mjs';
import { run, curl } from './lib/tools.mjs';
import { checkList, writeFileUnder } from './lib/checks.mjs';

const opts = isRoot() ? {} : { skip: SKIP_REASON };

const OFFER_WAIT_MS = 15000;
const BATCH_EVENT = 'zelk-batch-progress';
const RECEIVED_FOLDER = path.join('Downloads', 'ZELK Transfer');
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

let hosts = [];
let shells = [];
let homes = [];
let sourceDir = '';
let peerId = '';
let pairingCode = '';

const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const receivedBase = () => path.join(homes[1], RECEIVED_FOLDER);
const batchFolder = (id) => path.join(receivedBase(), `Batch-${id}`);
const baseB = () => `https://${hosts[1].ip}:8787`;
const batchFolders = () =>
  fs.existsSync(receivedBase()) ? fs.readdirSync(receivedBase()).filter((n) => n.startsWith('Batch-')) : [];

test('folder batches across two hosts', opts, async (t) => {
  ({ hosts, homes, sourceDir, shells, peerId, pairingCode } = await pairedHosts(t, { prefix: 'zb', label: 'batch' }));
  await runChecks(t);
});

const { check, runChecks } = checkList();

const sourceFile = (rel, data) => writeFileUnder(sourceDir, rel, data);

// Starts send_peer_batch on A, waits for B's offer of that name, runs `between` while the offer is
// pending (every file is hashed by then), answers it, and collects A's answer and batch events.
async function sendBatch(paths, offerName, accept, between = async () => {}) {
  const [a, b] = shells;
  const mark = a.events.length;
  const sending = a.raw('send_peer_batch', { id: peerId, paths });
  const offer = await b.waitFor(
    async () => (await b.call('get_incoming_requests')).find((r) => r.name === offerName),
    OFFER_WAIT_MS,
    `the offer "${offerName}"`,
  );
  await between();
  const answered = await b.call('respond_to_request', { id: offer.id, accept });
  const answer = await sending;
  const progress = a.events
    .slice(mark)
    .filter((e) => e.event === BATCH_EVENT)
    .map((e) => e.payload);
  return { offer, answered, answer, progress };
}

check('a tree of files and nested folders crosses with one approval and lands byte-identical', async () => {
  const tree = path.join(sourceDir, 'album');
  const files = {
    'album/cover.jpg': randomBytes(300_000),
    'album/notes.txt': Buffer.from('liner notes\n'),
    'album/empty.bin': Buffer.alloc(0),
    'album/disc 1/01 intro.flac': randomBytes(1_200_000),
    'album/disc 1/deeper/still/x.dat': randomBytes(777),
  };
  for (const [rel, data] of Object.entries(files)) sourceFile(rel, data);
  fs.mkdirSync(path.join(tree, 'disc 2'), { recursive: true });
  const total = Object.values(files).reduce((n, d) => n + d.length, 0);

  const scan = await shells[0].call('scan_transfer_batch', { paths: [tree] });
  assert.deepEqual(Object.keys(scan), ['files', 'directories', 'total_size', 'file_count', 'folder_count']);
  assert.deepEqual(scan.directories,
    ['album', 'album/disc 1', 'album/disc 1/deeper', 'album/disc 1/deeper/still', 'album/disc 2']);
  assert.deepEqual(
    scan.files.map((f) => f.relative_path),
    Object.keys(files).sort((x, y) => Buffer.compare(Buffer.from(x), Buffer.from(y))),
  );
  assert.equal(scan.total_size, total);

  const { offer, answer, progress } = await sendBatch([tree], 'Batch: 5 files, 5 directories', true);
  assert.equal(offer.size, total);
  assert.match(offer.sha256, /^[0-9a-f]{64}$/);
  assert.ok('ok' in answer, answer.error);
  assert.deepEqual(Object.keys(answer.ok), ['batch_id', 'file_count', 'folder_count', 'total_size', 'verified']);
  assert.match(answer.ok.batch_id, UUID);
  assert.deepEqual({ ...answer.ok, batch_id: undefined },
    { batch_id: undefined, file_count: 5, folder_count: 5, total_size: total, verified: true });

  const folder = batchFolder(answer.ok.batch_id);
  for (const [rel, data] of Object.entries(files)) assert.ok(fs.readFileSync(path.join(folder, rel)).equals(data), rel);
  assert.ok(fs.statSync(path.join(folder, 'album/disc 2')).isDirectory(), 'the empty folder is made');
  assert.deepEqual(fs.readdirSync(path.join(folder, '.partial')), [], 'no partial file is left');
  assert.ok(shells[1].stderr.includes(`[ZELK Batch] Initialized 5 files, ${total} bytes`));
  const last = progress.at(-1);
  assert.deepEqual(last, {
    stage: 'completed', filename: '', completed_files: 5, total_files: 5, transferred: total, total_size: total,
    percentage: 100,
  });
});

check('two files give exactly the documented event sequence', async () => {
  const a = sourceFile('pair/a.txt', 'a'.repeat(10));
  const b = sourceFile('pair/b.txt', 'b'.repeat(20));
  const { answer, progress } = await sendBatch([b, a], 'Batch: 2 files, 0 directories', true);
  assert.ok('ok' in answer, answer.error);
  const short = progress.map((p) => [p.stage, p.filename, p.completed_files, p.transferred]);
  assert.deepEqual(short, [
    ['hashing', 'a.txt', 0, 0],
    ['hashing', 'b.txt', 1, 0],
    ['approval', '', 0, 0],
    ['initializing', '', 0, 0],
    ['uploading', 'a.txt', 0, 0],
    ['uploading', 'a.txt', 0, 10],
    ['uploading', 'a.txt', 1, 10],
    ['uploading', 'b.txt', 1, 10],
    ['uploading', 'b.txt', 1, 30],
    ['uploading', 'b.txt', 2, 30],
    ['completed', '', 2, 30],
  ]);
  for (const p of progress) {
    assert.deepEqual(Object.keys(p),
      ['stage', 'filename', 'completed_files', 'total_files', 'transferred', 'total_size', 'percentage']);
    assert.equal(p.total_files, 2);
    assert.equal(p.total_size, 30);
  }
  const folder = batchFolder(answer.ok.batch_id);
  assert.equal(fs.readFileSync(path.join(folder, 'a.txt'), 'utf8'), 'a'.repeat(10));
  assert.equal(fs.readFileSync(path.join(folder, 'b.txt'), 'utf8'), 'b'.repeat(20));
});

check('a declined batch ends with the refusal and creates nothing on the receiver', async () => {
  const before = batchFolders().length;
  const dir = path.join(sourceDir, 'declined');
  sourceFile('declined/x.txt', 'x');
  const { answered, answer, progress } = await sendBatch([dir], 'Batch: 1 files, 1 directories', false);
  assert.equal(answered.state, 'declined');
  assert.equal(answer.error, 'Receiver declined the transfer');
  assert.equal(progress.at(-1).stage, 'approval');
  assert.equal(batchFolders().length, before);
});

check('a file rewritten after hashing: same length fails 422 at the receiver, shorter fails at the sender', async () => {
  for (const [label, rewrite, error] of [
    ['same length', 'Z'.repeat(64), 'Failed: changed/z-last.txt (422 Unprocessable Entity)'],
    ['shorter', 'Z', 'Source file changed'],
  ]) {
    const dir = path.join(sourceDir, 'changed');
    fs.rmSync(dir, { recursive: true, force: true });
    const early = { 'changed/a.txt': randomBytes(5000), 'changed/b.txt': randomBytes(70_000) };
    for (const [rel, data] of Object.entries(early)) sourceFile(rel, data);
    const last = sourceFile('changed/z-last.txt', 'o'.repeat(64));
    const { answer } = await sendBatch([dir], 'Batch: 3 files, 1 directories', true, async () => {
      fs.writeFileSync(last, rewrite);
    });
    assert.equal(answer.error, error, label);
    const placed = batchFolders()
      .map((n) => path.join(receivedBase(), n))
      .filter((f) => fs.existsSync(path.join(f, 'changed/a.txt')))
      .sort((x, y) => fs.statSync(y).mtimeMs - fs.statSync(x).mtimeMs)[0];
    for (const [rel, data] of Object.entries(early)) {
      assert.ok(fs.readFileSync(path.join(placed, rel)).equals(data), `${label}: ${rel}`);
    }
    assert.ok(!fs.existsSync(path.join(placed, 'changed/z-last.txt')), `${label}: the changed file is not placed`);
  }
});

const TRACE_ATTACH_MS = 10000;

// Every thread of the process is traced (its status names a tracer).
function allThreadsTraced(pid) {
  const tasks = fs.readdirSync(`/proc/${pid}/task`);
  return tasks.every((tid) => /^TracerPid:\s+[1-9]/m.test(fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8')));
}

// The paths a traced call names, in order: quoted arguments and the paths that -y prints after descriptors
// ("5</a/b>"); a name given relative to a folder descriptor (linkat) is joined to that folder.
function tracedPaths(args) {
  const tokens = [...args.matchAll(/\d+<([^>]*)>|"((?:[^"\\]|\\.)*)"/g)]
    .map((m) => (m[1] !== undefined ? { fd: m[1] } : { name: m[2] }));
  const out = [];
  for (let i = 0; i < tokens.length; i++) {
    if (tokens[i].fd !== undefined && tokens[i + 1]?.name !== undefined && !tokens[i + 1].name.startsWith('/')) {
      out.push(path.join(tokens[i].fd, tokens[i + 1].name));
      i++;
    } else {
      out.push(tokens[i].fd ?? tokens[i].name);
    }
  }
  return out;
}

check('many files at once: each one\'s data is flushed before it is placed, and its folder after (traced)', async () => {
  const dir = path.join(sourceDir, 'durable');
  const files = Array.from({ length: 40 },
    (_, i) => [`durable/f${String(i).padStart(2, '0')}.bin`, randomBytes(3000 + i)]);
  for (const [rel, data] of files) sourceFile(rel, data);
  const pid = shells[1].child.pid;
  const log = path.join(sourceDir, 'receiver.trace');
  const traced = 'trace=fdatasync,fsync,link,linkat,renameat2';
  const tracer = spawn('strace', ['-f', '-y', '-qq', '-e', traced, '-o', log, '-p', String(pid)], {
    stdio: 'ignore',
  });
  const exited = once(tracer, 'exit');
  try {
    const deadline = Date.now() + TRACE_ATTACH_MS;
    while (!allThreadsTraced(pid)) {
      assert.ok(Date.now() < deadline, 'strace attaches to every thread of the receiver');
      await new Promise((r) => setTimeout(r, 20));
    }
    const { answer } = await sendBatch([dir], `Batch: ${files.length} files, 1 directories`, true);
    assert.ok('ok' in answer, answer.error);
    const folder = batchFolder(answer.ok.batch_id);
    for (const [rel, data] of files) assert.ok(fs.readFileSync(path.join(folder, rel)).equals(data), rel);
  } finally {
    tracer.kill('SIGINT');
    await exited;
  }
  // Calls by the line on which each began; "<... resumed>" lines only end calls already seen.
  const calls = fs.readFileSync(log, 'utf8').split('\n').flatMap((line) => {
    const m = /^\d+\s+(fdatasync|fsync|link|linkat|renameat2)\((.*)$/.exec(line);
    return m ? [{ call: m[1], paths: tracedPaths(m[2]) }] : [];
  });
  fs.rmSync(log, { force: true });
  const placements = calls
    .flatMap((c, at) => (['link', 'linkat', 'renameat2'].includes(c.call)
      ? [{ at, from: c.paths[0], to: c.paths[1] }] : []))
    .filter((p) => p.to?.includes(`${path.sep}durable${path.sep}`));
  assert.equal(placements.length, files.length, 'one placement per file');
  for (const p of placements) {
    const flushed = calls.findIndex((c) => c.call === 'fdatasync' && c.paths[0] === p.from);
    assert.ok(flushed >= 0 && flushed < p.at, `${p.to}: its data is flushed before it is placed`);
    const named = calls.findIndex((c, at) => at > p.at && c.call === 'fsync' && c.paths[0] === path.dirname(p.to));
    assert.ok(named > p.at, `${p.to}: its folder is flushed after it is placed`);
  }
  const folderFlushes = calls.filter((c) => c.call === 'fsync' && c.paths[0]?.endsWith(`${path.sep}durable`)).length;
  assert.ok(folderFlushes >= 1 && folderFlushes <= files.length, `${folderFlushes} flushes of the folder`);
});

check('scan refusals reach the command: links, special files, case collisions', async () => {
  const dir = path.join(sourceDir, 'refused');
  fs.mkdirSync(dir, { recursive: true });
  fs.symlinkSync('/etc/hostname', path.join(dir, 'link'));
  const pipe = path.join(sourceDir, 'pipe');
  await run(hosts[0], 'mkfifo', [pipe]);
  const upper = sourceFile('case1/Report.TXT', 'r');
  const lower = sourceFile('case2/report.txt', 'r');
  for (const [paths, error] of [
    [[dir], `Symbolic links are unsupported: ${path.join(dir, 'link')}`],
    [[pipe], `Unsupported file type: ${pipe}`],
    [[lower, upper], 'Duplicate destination: Report.TXT'],
    [[], 'No files or folders selected'],
  ]) {
    const scanned = await shells[0].raw('scan_transfer_batch', { paths });
    assert.equal(scanned.error, error);
    const sent = await shells[0].raw('send_peer_batch', { id: peerId, paths });
    assert.equal(sent.error, error);
  }
});

check('the offer route refuses a caller without a desktop session before its body, whatever its size; sessions are told apart', async () => {
  const manifest = JSON.stringify(
    { files: [{ relative_path: 'a.txt', size: 1, sha256: 'a'.repeat(64) }], directories: [] });
  const limit = 8 * 1024 * 1024;
  const exact = sourceFile('limits/exact.json', manifest + ' '.repeat(limit - manifest.length));
  const over = sourceFile('limits/over.json', manifest + ' '.repeat(limit - manifest.length + 1));
  const post = (file, extra = []) =>
    curl(hosts[0], ['-X', 'POST', '-H', 'content-type: application/json', ...extra, '--data-binary', `@${file}`,
      `${baseB()}/batch/request`]);
  const tooLong = await post(over);
  assert.equal(tooLong.status, 401);
  assert.equal(tooLong.body, 'Desktop session required');
  const atLimit = await post(exact);
  assert.equal(atLimit.status, 401);
  assert.equal(atLimit.body, 'Desktop session required');

  const pair = await curl(hosts[0], ['-X', 'POST', '--data-urlencode', `pairing=${pairingCode}`, `${baseB()}/pair`]);
  const { token: browser } = JSON.parse(pair.body);
  const asBrowser = await post(exact, ['-H', `x-zelk-token: ${browser}`]);
  assert.equal(asBrowser.status, 401);
  assert.equal(asBrowser.body, 'Desktop session required');
  const initUrl = `${baseB()}/batch/init?id=${'0b1c2d3e-4f50-4617-8899-aabbccddeeff'}`;
  const initBrowser = await curl(hosts[0], ['-X', 'POST', '-H', `x-zelk-token: ${browser}`, initUrl]);
  assert.equal(initBrowser.status, 403);
  assert.equal(initBrowser.body, 'Desktop session required');
  const initNone = await curl(hosts[0], ['-X', 'POST', initUrl]);
  assert.equal(initNone.status, 401);
  assert.equal(initNone.body, 'Invalid session');
});

// Fills B's transfer registry through browser-session initialisations until it answers 503.
const FILL_CLIENT = `
  const https = require('https');
  const [ip, token] = process.argv.slice(1);
  const agent = new https.Agent({ keepAlive: true, maxSockets: 16, rejectUnauthorized: false });
  const body = 'name=fill.bin&size=1&sha256=' + 'a'.repeat(64);
  let full = false, made = 0;
  const one = () => new Promise((resolve) => {
    const req = https.request({ host: ip, port: 8787, path: '/resume/init', method: 'POST', agent,
      headers: { 'x-zelk-token': token, 'content-type': 'application/x-www-form-urlencoded',
                 'content-length': Buffer.byteLength(body) } }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => {
        if (res.statusCode === 503) full = true; else if (res.statusCode === 200) made++;
        else { console.error(res.statusCode, text); process.exit(1); }
        resolve();
      });
    });
    req.on('error', (e) => { console.error(e.message); process.exit(1); });
    req.end(body);
  });
  (async () => {
    while (!full) await Promise.all(Array.from({ length: 16 }, one));
    console.log(made);
    agent.destroy();
  })();`;

check('a receiver whose transfer registry is full answers 503 to the initialisation', async () => {
  const pair = await curl(hosts[0], ['-X', 'POST', '--data-urlencode', `pairing=${pairingCode}`, `${baseB()}/pair`]);
  assert.equal(pair.status, 200, pair.body);
  const { token } = JSON.parse(pair.body);
  const filled = await run(hosts[0], process.execPath, ['-e', FILL_CLIENT, hosts[1].ip, token], { timeoutMs: 120000 });
  assert.equal(filled.code, 0, filled.stderr);
  const before = batchFolders().length;
  const dir = path.join(sourceDir, 'no-room');
  sourceFile('no-room/one.txt', 'one');
  const { answer, progress } = await sendBatch([dir], 'Batch: 1 files, 1 directories', true);
  assert.match(
    answer.error,
    new RegExp('^HTTP status server error \\(503 Service Unavailable\\) for url'
      + ` \\(${baseB().replaceAll('.', '\\.')}/batch/init\\?id=[0-9a-f-]{36}\\)$`),
  );
  assert.equal(progress.at(-1).stage, 'initializing');
  assert.equal(batchFolders().length, before, 'nothing is created');
});
